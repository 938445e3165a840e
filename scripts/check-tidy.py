#!/usr/bin/env python3
"""Runs clang-tidy with the checks of .clang-tidy over every source of a build's compile database.

    scripts/check-tidy.py <build-dir> [file-regex]

Files run in parallel, one clang-tidy a core. A file that passed is remembered by the hash of its
preprocessed text (and of the checks and the clang-tidy version), so a later run repeats only the
files whose text or headers changed. Exits 1 when any file has a finding.
"""
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TIDY = os.environ.get("CLANG_TIDY", "clang-tidy")
JOBS = int(os.environ.get("MORVEX_TIDY_JOBS", os.cpu_count() or 2))
CACHE = os.environ.get("MORVEX_TIDY_CACHE",
                       os.path.join(os.path.expanduser("~"), ".cache", "morvex-clang-tidy"))


def preprocess_command(entry):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
        elif a == "-o":
            skip = True
        elif a != "-c":
            out.append(a)
    # -P: no line markers, so the key does not carry the checkout's path.
    return out + ["-E", "-P"]


def key_of(entry, salt):
    text = subprocess.run(preprocess_command(entry), cwd=entry["directory"], capture_output=True)
    if text.returncode != 0:
        return None  # let clang-tidy report what is wrong
    h = hashlib.sha256(salt)
    h.update(entry["file"].encode())
    h.update(text.stdout)
    return h.hexdigest()


def check(entry, build, salt):
    key = key_of(entry, salt)
    stamp = os.path.join(CACHE, key) if key else None
    if stamp and os.path.exists(stamp):
        return entry["file"], True, "", True
    run = subprocess.run([TIDY, "-p", build, "--quiet", entry["file"]], capture_output=True, text=True)
    ok = run.returncode == 0 and "warning:" not in run.stdout and "error:" not in run.stdout
    if ok and stamp:
        os.makedirs(CACHE, exist_ok=True)
        open(stamp, "w").close()
    return entry["file"], ok, run.stdout + run.stderr, False


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    only = re.compile(sys.argv[2]) if len(sys.argv) > 2 else None
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = [e for e in json.load(f)
                   if e["file"].startswith(TOP + os.sep) and not e["file"].startswith(build + os.sep)
                   and (only is None or only.search(e["file"]))]
    version = subprocess.run([TIDY, "--version"], capture_output=True).stdout
    with open(os.path.join(TOP, ".clang-tidy"), "rb") as f:
        salt = version + f.read()
    start = time.monotonic()
    failed = cached = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=JOBS) as pool:
        for name, ok, text, hit in pool.map(lambda e: check(e, build, salt), entries):
            cached += hit
            if not ok:
                failed += 1
                sys.stdout.write(text)
    print(f"clang-tidy: {len(entries)} files ({cached} unchanged since they passed), {failed} with findings, "
          f"{time.monotonic() - start:.0f} s")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
