#!/usr/bin/env python3
"""Prints the build targets that a selection of a configured build's tests needs.

    scripts/test-targets.py BUILD_DIR [ctest selection options: -L, -LE, -E, -R]

Before a build, ctest lists each Google Test program whose cases are
discovered after building as a placeholder named <target>_NOT_BUILT; every
other test names its programs by path, in its command or its environment.
The output (one target or build-tree file a line) goes to the build tool, so
that a pass builds those programs and what they depend on, and nothing else
(no benchmark programs where the selection has no benchmarks).
"""
import json
import os
import re
import subprocess
import sys


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    listing = subprocess.run(["ctest", "--show-only=json-v1", *sys.argv[2:]], cwd=build,
                             check=True, capture_output=True, text=True).stdout
    commands = {}
    for folder, _, files in os.walk(build):
        if "CTestTestfile.cmake" in files:
            with open(os.path.join(folder, "CTestTestfile.cmake")) as testfile:
                for match in re.finditer(r'^add_test\(\[=\[(.+?)\]=\] (.*)\)$', testfile.read(),
                                         re.MULTILINE):
                    commands[match.group(1)] = re.findall(r'"([^"]*)"', match.group(2))
    targets = set()
    for test in json.loads(listing)["tests"]:
        name = test["name"]
        if name.endswith("_NOT_BUILT"):
            targets.add(name[: -len("_NOT_BUILT")])
            continue
        # The command as the test files have it (ctest leaves out a program not built yet).
        words = list(test.get("command") or []) + commands.get(name, [])
        for prop in test.get("properties", []):
            if prop["name"] == "ENVIRONMENT":
                for entry in prop["value"]:
                    words.extend(entry.partition("=")[2].split(";"))
        for word in words:
            if word.startswith(build + "/"):
                targets.add(os.path.relpath(word, build))
    # Only what the build tool knows how to make (not logs or folders named in the environment).
    known = subprocess.run(["ninja", "-C", build, "-t", "targets", "all"], check=True,
                           capture_output=True, text=True).stdout
    targets &= {line.rsplit(": ", 1)[0] for line in known.splitlines()}
    print("\n".join(sorted(targets)))


if __name__ == "__main__":
    main()
