#!/usr/bin/env python3
"""Checks the tree's #include "..." lines against the layers of its rooms.

Layers, lowest first: platform <- varsk, mux, druvel, molven <- korvane <- pkg <- test helpers,
benchmarks, examples and tools. A file includes headers of its own layer and the ones below.
Test files (*_test.cc, *_fuzz.cc, *_test_util.h, testing.h ...) may also include the test
helpers, and a room's tests the rooms listed for it in TESTS_MAY_INCLUDE. Headers must not
include each other in a cycle, and the first room of each pair in ONE_WAY (a folder with all
below it, or with "/*" the folder's own files only) must not reach the second through the
includes of its files, tests aside. A header under a folder's internal/ (X/internal/...) is
included only by files under X/, tests too. Every finding names the file; the exit code is 1
when there is one.

Usage: scripts/check-includes.py [ROOT]
"""
import os
import re
import sys

LAYERS = {
    "platform": 0,
    "varsk": 1, "mux": 1, "druvel": 1, "molven": 1, "gen": 1,
    # The Service Fabric provider is one of the engine's providers, in its layer: above
    # korvane/provider, below the configuration that holds its section (see ONE_WAY).
    "korvane": 2, "korvane-extra-service-fabric": 2,
    "pkg": 3,
    "test": 4, "bench": 4, "examples": 4, "tools": 4,
}
# Rooms whose tests may reach one layer up, and what they reach.
TESTS_MAY_INCLUDE = {
    "platform": {"test", "varsk"},  # the reflection tests describe durations
}
TEST_HELPERS = "test"
# Rooms of one layer that depend on each other in one direction only: nothing in the first may
# lead to the second. The middlewares start from the configuration's records; the tracing room
# wraps chained handlers (korvane/middlewares/chain) that the middlewares' own files flag spans
# through it; the Service Fabric provider builds on the providers' common code and the
# configuration holds its section.
#
# The HTTP layer's rooms: the core (messages, heads, streams) stands below the server and the
# client side, which do not know each other, and the proxy stands on both; the HTTP/2 codec
# (frames, HPACK, the server connection's state machine) is code over bytes that knows none of
# them.
ONE_WAY = [
    ("platform/http/h2", "platform/http/core"),
    ("platform/http/core", "platform/http/server"),
    ("platform/http/core", "platform/http/client"),
    ("platform/http/core", "platform/http/proxy"),
    ("platform/http/server", "platform/http/client"),
    ("platform/http/server", "platform/http/proxy"),
    ("platform/http/client", "platform/http/server"),
    ("platform/http/client", "platform/http/proxy"),
    ("korvane/configuration", "korvane/middlewares"),
    ("korvane/middlewares/tracing", "korvane/middlewares/*"),
    ("korvane/provider", "korvane-extra-service-fabric"),
    ("korvane-extra-service-fabric", "korvane/configuration"),
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
TEST_FILE = re.compile(r"(_test|_fuzz|_test_util|_testing|^testing|^test_util)\.(cc|h)$")
SKIP_DIRS = {"build", "testdata", ".git"}


def sources(root):
    for room in sorted(LAYERS):
        top = os.path.join(root, room)
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames[:] = sorted(d for d in dirnames
                                 if d not in SKIP_DIRS and not d.startswith("build-"))
            for name in sorted(filenames):
                if name.endswith((".h", ".cc")):
                    path = os.path.join(dirpath, name)
                    yield room, os.path.relpath(path, root)


def includes(root, rel):
    out = []
    with open(os.path.join(root, rel), errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                out.append((number, m.group(1)))
    return out


def cycle_in(graph):
    """One include cycle among the headers, as a list of paths, or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in graph.get(node, ()):
            if state.get(nxt) == 1:
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = 2
        return None

    sys.setrecursionlimit(100000)
    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def in_room(rel, room):
    if room.endswith("/*"):
        return os.path.dirname(rel) == room[:-2]
    return rel.startswith(room + "/")


def chain_between(graph, start, goal):
    """The shortest include chain from a file under `start` to one under `goal`, or None."""
    parent = {rel: None for rel in graph if in_room(rel, start)}
    queue = sorted(parent)
    for node in queue:
        for nxt in graph.get(node, ()):
            if nxt in parent:
                continue
            parent[nxt] = node
            if in_room(nxt, goal):
                chain = [nxt]
                while parent[chain[-1]] is not None:
                    chain.append(parent[chain[-1]])
                return chain[::-1]
            queue.append(nxt)
    return None


def internal_owner(target):
    """The folder whose internal/ holds `target` (the innermost one), or None."""
    parts = target.split("/")
    for i in range(len(parts) - 2, 0, -1):
        if parts[i] == "internal":
            return "/".join(parts[:i])
    return None


def one_way_findings(graph):
    findings = []
    for low, high in ONE_WAY:
        up = chain_between(graph, low, high)
        if up:
            findings.append(f"{low} leads to {high}, which builds on it: " + " -> ".join(up))
    return findings


def check(root):
    findings = []
    headers = {}
    files = {}  # every file but the tests, with the files of the tree it includes
    for room, rel in sources(root):
        own = LAYERS[room]
        is_test = bool(TEST_FILE.search(os.path.basename(rel)))
        allowed = TESTS_MAY_INCLUDE.get(room, {TEST_HELPERS}) | {TEST_HELPERS} if is_test else set()
        edges = []
        reached = []
        for number, target in includes(root, rel):
            target_room = target.split("/", 1)[0]
            if target_room not in LAYERS:
                continue  # a generated file, or a library's header
            if LAYERS[target_room] > own and target_room not in allowed:
                findings.append(f"{rel}:{number}: includes {target}, of the {target_room} layer, "
                                f"above {room}")
            owner = internal_owner(target)
            if owner and not rel.startswith(owner + "/"):
                findings.append(f"{rel}:{number}: includes {target}, internal to {owner}")
            if not os.path.exists(os.path.join(root, target)):
                continue
            reached.append(target)
            if rel.endswith(".h") and target.endswith(".h"):
                edges.append(target)
        if rel.endswith(".h"):
            headers[rel] = edges
        if not is_test:
            files[rel] = reached
    cycle = cycle_in(headers)
    if cycle:
        findings.append("headers include each other: " + " -> ".join(cycle))
    findings += one_way_findings(files)
    return findings


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    findings = check(os.path.abspath(root))
    for f in findings:
        print(f)
    if findings:
        print(f"{len(findings)} include finding(s)")
        return 1
    print("includes follow the layers, no header cycle, every one-way pair kept")
    return 0


if __name__ == "__main__":
    sys.exit(main())
