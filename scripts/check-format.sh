#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format (the repo's .clang-format) makes
# of it; files listed in scripts/format-exceptions.txt are passed over. Prints the files to fix.
# Usage: scripts/check-format.sh   (run from anywhere inside the repository)
set -euo pipefail
cd "$(git rev-parse --show-toplevel)"
command -v clang-format >/dev/null || { echo "missing clang-format (apt-get install clang-format)"; exit 1; }
mapfile -t skip < <(grep -v '^#' scripts/format-exceptions.txt | grep -v '^$')
mapfile -t files < <(git ls-files '*.cc' '*.h' | grep -v '/testdata/' |
  grep -vxF -f <(printf '%s\n' "${skip[@]}" ""))
bad=()
for f in "${files[@]}"; do
  if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then
    bad+=("$f")
  fi
done
if ((${#bad[@]})); then
  echo "not clang-formatted (run clang-format -i on them):"
  printf '  %s\n' "${bad[@]}"
  exit 1
fi
echo "format: ${#files[@]} files clang-formatted"
