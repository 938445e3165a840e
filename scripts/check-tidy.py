#!/usr/bin/env python3
"""Runs clang-tidy with the checks of .clang-tidy over every source of a build's compile database.

    scripts/check-tidy.py [--record] <build-dir> [file-regex]

Files run in parallel, one clang-tidy a core. A file that passed is remembered by a stamp: the
hash of its compile command, its text and the text of every header it includes (as the build's
dependency records list them), of the checks and of the clang-tidy version, with the checkout's
path taken out so that a clone in any folder finds the same stamp. A later run repeats only the
files whose stamp is new. Stamps live in the user's cache and in scripts/tidy-passed.txt, which
the developer's `--record` run rewrites and commits, so that a fresh clone checks only what
changed since. Exits 1 when any file has a finding.
"""
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TIDY = os.environ.get("CLANG_TIDY", "clang-tidy")
JOBS = int(os.environ.get("MORVEX_TIDY_JOBS", os.cpu_count() or 2))
CACHE = os.environ.get("MORVEX_TIDY_CACHE",
                       os.path.join(os.path.expanduser("~"), ".cache", "morvex-clang-tidy"))
PASSED_LIST = os.path.join(TOP, "scripts", "tidy-passed.txt")


def arguments(entry):
    return entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])


def without_precompiled_header(args):
    """clang-tidy parses the forced header as text: a PCH built by the compiler is refused when
    its flags differ in the least."""
    out = []
    i = 0
    while i < len(args):
        a = args[i]
        if a == "-Xclang" and i + 3 < len(args) and args[i + 1] == "-include-pch":
            i += 4
            continue
        if a == "-Xclang" and i + 3 < len(args) and args[i + 1] == "-include" and args[i + 2] == "-Xclang":
            out += ["-include", args[i + 3]]
            i += 4
            continue
        if a == "-Winvalid-pch":
            i += 1
            continue
        out.append(a)
        i += 1
    return out


def normalised(text):
    return text.replace(TOP, "@TOP@")


def ninja_dependencies(build):
    """Object file (relative to the build folder) -> the files it was compiled from."""
    run = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True)
    deps = {}
    current = None
    for line in run.stdout.splitlines():
        if not line.strip():
            current = None
        elif not line.startswith(" "):
            target = line.split(":", 1)[0]
            current = deps.setdefault(target, []) if "(VALID)" in line else None
        elif current is not None:
            current.append(line.strip())
    return deps


class ContentHashes:
    def __init__(self, build):
        self.build = build
        self.known = {}

    def of(self, path):
        if path not in self.known:
            path_abs = path if os.path.isabs(path) else os.path.join(self.build, path)
            if path_abs.endswith((".pch", ".gch")):
                self.known[path] = ""  # binary, and made from the header listed beside it
            else:
                try:
                    with open(path_abs, "rb") as f:
                        data = f.read()
                    self.known[path] = hashlib.sha256(
                        data.replace(TOP.encode(), b"@TOP@")).hexdigest()
                except OSError:
                    self.known[path] = None
        return self.known[path]


def output_of(args):
    for i, a in enumerate(args):
        if a == "-o" and i + 1 < len(args):
            return args[i + 1]
    return None


CODEGEN_ONLY = {"-fno-sanitize=fuzzer-no-link", "-g0"}


def stamp_of(entry, salt, deps, hashes):
    args = arguments(entry)
    inputs = deps.get(output_of(args) or "")
    if not inputs:
        return None  # never built: let clang-tidy say what is wrong
    h = hashlib.sha256(salt)
    # Flags that only change code generation leave what clang-tidy reads as it was.
    kept = [a for a in args if a != output_of(args) and a not in CODEGEN_ONLY]
    h.update(normalised(" ".join(kept)).encode())
    h.update(normalised(entry["file"]).encode())
    for path in inputs:
        digest = hashes.of(path)
        if digest is None:
            return None
        h.update(normalised(path).encode() + b"\0" + digest.encode())
    return h.hexdigest()


def check(entry, database):
    run = subprocess.run([TIDY, "-p", database, "--quiet", entry["file"]], capture_output=True, text=True)
    ok = run.returncode == 0 and "warning:" not in run.stdout and "error:" not in run.stdout
    return ok, run.stdout + run.stderr


def main():
    argv = sys.argv[1:]
    record = "--record" in argv
    argv = [a for a in argv if a != "--record"]
    if not argv:
        sys.exit(__doc__)
    build = os.path.abspath(argv[0])
    only = re.compile(argv[1]) if len(argv) > 1 else None
    with open(os.path.join(build, "compile_commands.json")) as f:
        database = json.load(f)
    entries = [e for e in database
               if e["file"].startswith(TOP + os.sep) and not e["file"].startswith(build + os.sep)
               and (only is None or only.search(e["file"]))]
    version = subprocess.run([TIDY, "--version"], capture_output=True).stdout
    with open(os.path.join(TOP, ".clang-tidy"), "rb") as f:
        salt = version + f.read()

    start = time.monotonic()
    deps = ninja_dependencies(build)
    hashes = ContentHashes(build)
    stamps = {e["file"]: stamp_of(e, salt, deps, hashes) for e in entries}
    passed_before = set(os.listdir(CACHE)) if os.path.isdir(CACHE) else set()
    if os.path.exists(PASSED_LIST):
        with open(PASSED_LIST) as f:
            passed_before |= {line.strip() for line in f if line.strip()}
    todo = [e for e in entries if stamps[e["file"]] not in passed_before]

    failed = 0
    passed_now = {s for s in stamps.values() if s in passed_before}
    with tempfile.TemporaryDirectory() as tmp:
        plain = [dict(e, arguments=without_precompiled_header(arguments(e))) for e in database]
        for e in plain:
            e.pop("command", None)
        with open(os.path.join(tmp, "compile_commands.json"), "w") as f:
            json.dump(plain, f)
        with concurrent.futures.ThreadPoolExecutor(max_workers=JOBS) as pool:
            for entry, (ok, text) in zip(todo, pool.map(lambda e: check(e, tmp), todo)):
                stamp = stamps[entry["file"]]
                if not ok:
                    failed += 1
                    sys.stdout.write(text)
                elif stamp:
                    passed_now.add(stamp)
                    os.makedirs(CACHE, exist_ok=True)
                    open(os.path.join(CACHE, stamp), "w").close()
    if record and only is None:
        with open(PASSED_LIST, "w") as f:
            f.writelines(s + "\n" for s in sorted(passed_now))
    print(f"clang-tidy: {len(entries)} files ({len(entries) - len(todo)} unchanged since they passed), "
          f"{failed} with findings, {time.monotonic() - start:.0f} s")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
