#!/usr/bin/env python3
"""Writes tlds.h from the ICANN section of the public suffix list (Debian package publicsuffix):
every top-level name, plus the ASCII "xn--" form of each internationalised one."""
import sys

src = sys.argv[1] if len(sys.argv) > 1 else '/usr/share/publicsuffix/public_suffix_list.dat'
names, inside = set(), False
for line in open(src, encoding='utf-8'):
    line = line.strip()
    if line.startswith('// ===BEGIN ICANN DOMAINS==='):
        inside = True
        continue
    if line.startswith('// ===END ICANN DOMAINS==='):
        break
    if not inside or not line or line.startswith('//') or '.' in line or line[0] in '!*':
        continue
    names.add(line)
    if not line.isascii():
        names.add(line.encode('idna').decode('ascii'))
out = ['// The top-level domains of the root zone (ASCII, the "xn--" form of internationalised names,',
       '// and those names in Unicode), generated from the ICANN section of the public suffix list.',
       '// Regenerate with tlds_gen.py.', '#pragma once', '', 'namespace korvane::anonymize {', '',
       'inline constexpr const char* kTopLevelDomains[] = {']
row = '   '
for n in sorted(names):
    item = ' "%s",' % n
    if len(row.encode()) + len(item.encode()) > 99:
        out.append(row)
        row = '   '
    row += item
out += [row, '};', '', '}  // namespace korvane::anonymize', '']
open('tlds.h', 'w', encoding='utf-8').write('\n'.join(out))
