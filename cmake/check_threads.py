#!/usr/bin/env python3
"""Runs clang's thread-safety analysis over every source of a configured clang build dir.

Usage: check_threads.py BUILD_DIR [JOBS]. Each entry of BUILD_DIR/compile_commands.json is
compiled with -fsyntax-only (parsed and analysed, no code generated), so the check costs a
fraction of a build. Exits 1 when any file has a warning (the build dir is configured with
-Wthread-safety and -Werror), after printing every diagnostic.
"""
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys


def syntax_only(entry):
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    out = []
    skip = False
    for arg in args:
        if skip:
            skip = False
            continue
        if arg == "-o":
            skip = True
            continue
        if arg == "-c":
            continue
        out.append(arg)
    return out + ["-fsyntax-only"]


def check(entry):
    result = subprocess.run(syntax_only(entry), cwd=entry["directory"], capture_output=True,
                            text=True)
    return entry["file"], result.returncode, result.stderr


def main():
    build = sys.argv[1]
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else os.cpu_count()
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = [e for e in json.load(f) if e["file"].endswith(".cc")]
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for path, status, errors in pool.map(check, entries):
            if status != 0 or errors:
                failed += 1
                sys.stderr.write(errors)
    print(f"thread-safety analysis: {len(entries)} files, {failed} with problems")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
