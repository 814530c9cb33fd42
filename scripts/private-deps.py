#!/usr/bin/env python3
"""Sorts each room's qv_library dependencies into public and private ones by its includes.

A dependency is public (DEPS) when a header of the room, tests aside, includes a header of that
dependency; otherwise it is private (PRIVATE_DEPS), used by the room's sources only. The headers
of a room are the .h files in its folder and in the folders below that are not rooms of their
own. An interface target that links several rooms (platform_http) is public when a header includes
any of them. A dependency given by a variable, or a library whose headers the table below does
not know, is left where it is and listed.

Usage: scripts/private-deps.py [--write] [ROOT]
Without --write it prints what it would move; with it, it moves those names from DEPS to
PRIVATE_DEPS in place and leaves every other line of the CMakeLists.txt files as it was.
"""
import os
import re
import sys

# Libraries from outside the tree, by the include paths of their headers.
EXTERNAL = {
    "OpenSSL::SSL": ("openssl/ssl.h", "openssl/tls1.h", "openssl/dtls1.h", "openssl/sslerr.h"),
    "OpenSSL::Crypto": ("openssl/",),
    "OpenTracing::opentracing": ("opentracing/",),
    "OpenTracing::opentracing_mocktracer": ("opentracing/mocktracer/",),
    "Boost::headers": ("boost/",),
    "Boost::url": ("boost/url",),
    "Boost::json": ("boost/json",),
    "gRPC::grpc++": ("grpcpp/", "grpc/"),
    "protobuf::libprotobuf": ("google/protobuf/",),
    "nlohmann_json::nlohmann_json": ("nlohmann/",),
    "fmt::fmt": ("fmt/",),
    "ZLIB::ZLIB": ("zlib.h",),
    "PkgConfig::RE2": ("re2/",),
    "PkgConfig::NGHTTP2": ("nghttp2/",),
    "PkgConfig::BROTLI": ("brotli/",),
    "PkgConfig::URING": ("liburing.h", "liburing/"),
    "Threads::Threads": ("pthread.h",),
    "crypt": ("crypt.h",),
    "yaml-cpp": ("yaml-cpp/",),
    "pugixml::pugixml": ("pugixml.hpp",),
    "LibArchive::LibArchive": ("archive.h", "archive_entry.h"),
    "tomlplusplus::tomlplusplus": ("toml++/",),
    "GTest::gtest": ("gtest/",),
    "GTest::gmock": ("gmock/",),
    "benchmark::benchmark": ("benchmark/",),
}

SKIP_DIRS = {"build", "testdata", ".git", "spec"}
TEST_FILE = re.compile(r"(_test|_fuzz|_test_util|_testing|^testing|^test_util)\.(cc|h)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+([<"])([^">]+)[">]')
KEYWORDS = {"SOURCES", "DEPS", "PRIVATE_DEPS", "PCH"}
WIDTH = 100


def rooms_of(root):
    rooms = set()
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames
                             if d not in SKIP_DIRS and not d.startswith(("build-", ".")))
        if "CMakeLists.txt" in filenames and dirpath != root:
            rooms.add(os.path.relpath(dirpath, root))
    return rooms


def room_of(rooms, rel):
    d = os.path.dirname(rel)
    while d and d not in rooms:
        d = os.path.dirname(d)
    return d or None


def target_of(room):
    return re.sub(r"[/-]", "_", room)


def call_text(text, name):
    """Start and end (past the closing parenthesis) of the first `name(` call, or None."""
    m = re.search(r"^\s*" + name + r"\(", text, re.M)
    if not m:
        return None
    depth, i = 0, m.end() - 1
    while i < len(text):
        c = text[i]
        if c == "#":
            i = text.index("\n", i)
            continue
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0:
                return m.start(), i + 1
        i += 1
    return None


def tokens(text, start, end):
    """(word, start, end) of each argument of the call text[start:end]."""
    out = []
    body_start = text.index("(", start) + 1
    for m in re.finditer(r"#[^\n]*|[^\s()#]+", text[body_start:end - 1]):
        if not m.group().startswith("#"):
            out.append((m.group(), body_start + m.start(), body_start + m.end()))
    return out


def sections(toks):
    out = {}
    current = None
    for word, s, e in toks:
        if word in KEYWORDS:
            current = word
            out.setdefault(current, {"keyword": (s, e), "items": []})
        elif current:
            out[current]["items"].append((word, s, e))
    return out


def proto_headers(root, rooms):
    """Generated header path -> proto library, from every qv_proto_library call."""
    owners = {}
    for room in rooms:
        text = open(os.path.join(root, room, "CMakeLists.txt")).read()
        for m in re.finditer(r"qv_proto_library\(([^)]*)\)", text):
            words = m.group(1).split()
            name = words[words.index("NAME") + 1]
            for w in words[words.index("PROTOS") + 1:]:
                if w.endswith(".proto"):
                    stem = os.path.normpath(os.path.join(room, w))[:-len(".proto")]
                    owners[stem + ".pb.h"] = name
                    owners[stem + ".grpc.pb.h"] = name
    return owners


def header_owners(root, rooms, protos, room):
    """What the room's own headers include: our targets and the external libraries."""
    owners = set()
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, room)):
        rel_dir = os.path.relpath(dirpath, root)
        dirnames[:] = [d for d in dirnames if d not in SKIP_DIRS and
                       os.path.join(rel_dir, d) not in rooms]
        for name in filenames:
            if not name.endswith(".h") or TEST_FILE.search(name):
                continue
            with open(os.path.join(dirpath, name), errors="replace") as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    path = m.group(2)
                    if path in protos:
                        owners.add(protos[path])
                    elif m.group(1) == '"' and os.path.exists(os.path.join(root, path)):
                        r = room_of(rooms, path)
                        if r and r != room:
                            owners.add(target_of(r))
                    for lib, prefixes in EXTERNAL.items():
                        if path.startswith(prefixes):
                            owners.add(lib)
    return owners


def groups_of(root, rooms):
    """Interface targets that stand for several rooms (platform_http for the HTTP layer's rooms):
    name -> the targets it links."""
    groups = {}
    for room in rooms:
        text = open(os.path.join(root, room, "CMakeLists.txt")).read()
        for m in re.finditer(r"add_library\((\S+)\s+INTERFACE\)", text):
            link = re.search(r"target_link_libraries\(" + re.escape(m.group(1)) +
                             r"\s+INTERFACE([^)]*)\)", text)
            if link:
                groups[m.group(1)] = set(link.group(1).split())
    return groups


def known(dep, targets):
    return dep in targets or dep in EXTERNAL


def cut(text, s, e):
    """The text without the word at s:e: with the blanks after it on its line or, at the end of
    a line, the blanks before it; a line left empty goes."""
    ls = text.rfind("\n", 0, s) + 1
    le = text.find("\n", e)
    le = len(text) if le < 0 else le
    after = e
    while after < le and text[after] == " ":
        after += 1
    before = s
    while before > ls and text[before - 1] == " ":
        before -= 1
    if before == ls and after == le:
        return text[:ls] + text[le + 1:]
    if before == ls and text[after:le].strip() == ")":
        return text[:ls - 1] + text[after:]  # the parenthesis closes the line before
    if after < le and text[after] != ")":
        return text[:s] + text[after:]
    return text[:before] + text[e:]


def column(text, pos):
    return pos - text.rfind("\n", 0, pos) - 1


def moved_text(text, span, private):
    """The call with the names in `private` moved from DEPS to PRIVATE_DEPS."""
    start, end = span
    secs = sections(tokens(text, start, end))
    deps = secs["DEPS"]["items"]
    keep = [t for t in deps if t[0] not in private]
    move = [t[0] for t in deps if t[0] in private]
    existing = "PRIVATE_DEPS" in secs
    if not keep and not existing:
        s, e = secs["DEPS"]["keyword"]
        renamed = text[:s] + "PRIVATE_DEPS" + text[e:]
        line_end = renamed.find("\n", s)
        if column(renamed, line_end if line_end >= 0 else len(renamed)) <= WIDTH:
            return renamed
        head = text[text.rfind("\n", 0, s) + 1:s]
        indent = len("qv_library(") if head.lstrip().startswith("qv_library(") else \
            len(head) - len(head.lstrip(" "))
        return text[:s].rstrip(" ") + "\n" + " " * indent + "PRIVATE_DEPS" + text[e:]
    cuts = [(s, e) for w, s, e in deps if w in private]
    if not keep:
        cuts.append(secs["DEPS"]["keyword"])
    for s, e in sorted(cuts, reverse=True):
        text = cut(text, s, e)
        end -= e - s
    end = call_text(text[start:], "qv_library")[1] + start
    secs = sections(tokens(text, start, end))
    if existing:
        items = secs["PRIVATE_DEPS"]["items"]
        anchor = items[-1][2]
        words = move
        names_col = column(text, items[0][1])
        first_col = names_col
    else:
        keyword = secs["DEPS"]["keyword"][0]
        anchor = secs["DEPS"]["items"][-1][2]
        words = ["PRIVATE_DEPS"] + move
        line = text[text.rfind("\n", 0, keyword) + 1:]
        first_col = len(line) - len(line.lstrip(" "))
        if text[text.rfind("\n", 0, keyword) + 1:keyword].lstrip().startswith("qv_library("):
            first_col += len("qv_library(")
        names_col = first_col + len("PRIVATE_DEPS ")
    col = column(text, anchor)
    same_line = existing or "\n" not in text[keyword:anchor]
    if same_line and col + len(" " + " ".join(words)) + 1 <= WIDTH:  # and a parenthesis
        new = " " + " ".join(words)
    else:
        new = ""
        col = WIDTH  # start on a line of its own
        for i, w in enumerate(words):
            if col + 1 + len(w) + 1 > WIDTH:
                indent = first_col if i == 0 else names_col
                new += "\n" + " " * indent + w
                col = indent + len(w)
            else:
                new += " " + w
                col += 1 + len(w)
    return text[:anchor] + new + text[anchor:]


def main():
    args = sys.argv[1:]
    write = "--write" in args
    args = [a for a in args if a != "--write"]
    root = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), ".."))
    rooms = rooms_of(root)
    targets = {target_of(r) for r in rooms}
    protos = proto_headers(root, rooms)
    targets |= set(protos.values())
    groups = groups_of(root, rooms)
    moved = left = 0
    for room in sorted(rooms):
        path = os.path.join(root, room, "CMakeLists.txt")
        text = open(path).read()
        span = call_text(text, "qv_library")
        if not span:
            continue
        secs = sections(tokens(text, *span))
        if "DEPS" not in secs:
            continue
        needed = header_owners(root, rooms, protos, room)
        private = []
        for dep, _, _ in secs["DEPS"]["items"]:
            if not known(dep, targets):
                print(f"{room}: {dep} left public (unknown library)")
                left += 1
            elif dep not in needed and not groups.get(dep, set()) & needed:
                private.append(dep)
        if not private:
            continue
        moved += len(private)
        print(f"{room}: private {' '.join(private)}")
        if write:
            with open(path, "w") as f:
                f.write(moved_text(text, span, set(private)))
    print(f"{moved} dependencies private, {left} left as they are")
    return 0


if __name__ == "__main__":
    sys.exit(main())
