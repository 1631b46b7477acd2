#!/usr/bin/env python3
"""Runs a build's tests with each Google Test program whole and in a shuffled order.

ctest runs every discovered Google Test case in a process of its own, so an
order dependence between the cases of one program never shows there. This
runner asks ctest for its tests (same selection options as ctest: -L, -LE, -E),
groups the discovered cases by program and environment, and runs each group
once in one process with --gtest_shuffle and one random seed, which it prints;
the other tests (scripts, end-to-end runs) go to ctest as they are.

    scripts/shuffled-tests.py BUILD_DIR [-j N] [--seed S] [ctest selection options]

QELM_SHUFFLE_SEED fixes the seed (to repeat a failing order); the log of each
group is kept in BUILD_DIR/shuffled/.
"""
import json
import os
import random
import re
import subprocess
import sys
import time
import zlib
from concurrent.futures import ThreadPoolExecutor

GROUP_TIMEOUT = 1500  # seconds, ctest's default for one test


def ctest_tests(build, selection):
    listing = subprocess.run(["ctest", "--show-only=json-v1", *selection], cwd=build,
                             check=True, capture_output=True, text=True).stdout
    return json.loads(listing)["tests"]


def properties(test):
    return {p["name"]: p["value"] for p in test.get("properties", [])}


def split(tests):
    """Discovered Google Test cases grouped by (program, arguments, environment,
    folder) and the names of every other test."""
    groups, others = {}, []
    for test in tests:
        props = properties(test)
        if props.get("DISABLED"):
            continue
        command = test.get("command") or []
        filters = [a for a in command if a.startswith("--gtest_filter=")]
        if len(filters) != 1:
            others.append(test["name"])
            continue
        rest = tuple(a for a in command
                     if a not in filters and a != "--gtest_also_run_disabled_tests")
        key = (rest, tuple(sorted(props.get("ENVIRONMENT", []))),
               props.get("WORKING_DIRECTORY", ""))
        groups.setdefault(key, []).append(filters[0][len("--gtest_filter="):])
    return groups, others


def run_group(key, cases, seed, logs):
    command, environment, folder = key
    env = dict(os.environ)
    for entry in environment:
        name, _, value = entry.partition("=")
        env[name] = value
    name = os.path.basename(command[0])
    log_path = os.path.join(logs, f"{name}-{zlib.crc32(repr(key).encode()):08x}.log")
    arguments = [*command, "--gtest_filter=" + ":".join(cases), "--gtest_shuffle",
                 f"--gtest_random_seed={seed}"]
    started = time.monotonic()
    with open(log_path, "w") as log:
        try:
            status = subprocess.run(arguments, cwd=folder or None, env=env, stdout=log,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    timeout=GROUP_TIMEOUT).returncode
        except subprocess.TimeoutExpired:
            status = "timeout"
    return name, len(cases), status, time.monotonic() - started, log_path


def main():
    args = sys.argv[1:]
    if not args or args[0].startswith("-"):
        sys.exit(__doc__)
    build, args = os.path.abspath(args[0]), args[1:]
    jobs, seed, selection = os.cpu_count() or 2, None, []
    while args:
        option = args.pop(0)
        if option in ("-j", "--seed") and args:
            value = int(args.pop(0))
            jobs, seed = (value, seed) if option == "-j" else (jobs, value)
        elif re.fullmatch(r"-j\d+", option):
            jobs = int(option[2:])
        else:
            selection.append(option)
    if seed is None:
        seed = int(os.environ.get("QELM_SHUFFLE_SEED") or random.randint(1, 99999))
    print(f"shuffled test run: seed {seed} (QELM_SHUFFLE_SEED={seed} repeats this order)",
          flush=True)

    groups, others = split(ctest_tests(build, selection))
    logs = os.path.join(build, "shuffled")
    os.makedirs(logs, exist_ok=True)
    failed = []
    started = time.monotonic()
    # The largest groups first, so that the last ones to finish are short.
    order = sorted(groups.items(), key=lambda item: -len(item[1]))
    with ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        futures = [pool.submit(run_group, key, cases, seed, logs) for key, cases in order]
        for future in futures:
            name, count, status, seconds, log_path = future.result()
            verdict = "ok" if status == 0 else f"FAILED ({status})"
            print(f"  {name}: {count} cases, {seconds:.1f} s, {verdict}", flush=True)
            if status != 0:
                failed.append(name)
                with open(log_path, errors="replace") as log:
                    lines = log.read().splitlines()
                # Each failed expectation with the lines that explain it, then the end.
                for at, line in enumerate(lines):
                    if re.search(r": Failure$|^\[  FAILED  \] .*\(\d+ ms\)$", line):
                        print("\n".join("    " + l for l in lines[at:at + 8]))
                print("\n".join("    " + l for l in lines[-40:]))
                print(f"    full log: {log_path}")

    print(f"shuffled programs: {len(groups)} groups, {time.monotonic() - started:.0f} s", flush=True)
    status = 0
    if others:
        pattern = "^(" + "|".join(re.sub(r"([.^$*+?()\[\]{}|\\])", r"\\\1", n)
                                  for n in others) + ")$"
        status = subprocess.run(["ctest", "--output-on-failure", f"-j{jobs}", "-R", pattern,
                                 *selection], cwd=build).returncode
    if failed:
        print(f"shuffled test run (seed {seed}) failed in: {', '.join(failed)}")
    sys.exit(1 if failed or status else 0)


if __name__ == "__main__":
    main()
