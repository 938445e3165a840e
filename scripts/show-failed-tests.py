#!/usr/bin/env python3
"""Prints again, at the end of a run, what each failed test wrote: its first and last lines.

ctest prints a failed test's output when the test ends, among hundreds of others; a log that is
read from its end (a CI page, a terminal's scroll-back) then shows only the names. This reads
ctest's own record of the run (Testing/Temporary in the build folder) and prints each failed
test's output, or both ends of a long one, after the summary.

  scripts/show-failed-tests.py <build folder> [lines from each end] [tests]
"""
import pathlib
import re
import sys


def outputs(log_text):
    """Each test's name and output in ctest's LastTest.log."""
    found = {}
    for block in re.split(r"\n(?=\d+/\d+ Testing: )", log_text):
        name = re.match(r"\d+/\d+ Testing: (.*)", block)
        body = re.search(r"\nOutput:\n-+\n(.*?)<end of output>", block, re.S)
        if name and body:
            found[name.group(1).strip()] = body.group(1)
    return found


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    temporary = pathlib.Path(sys.argv[1]) / "Testing" / "Temporary"
    keep = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    most = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    failed_list = temporary / "LastTestsFailed.log"
    if not failed_list.exists():
        return 0
    failed = [line.split(":", 1)[1].strip() for line in failed_list.read_text(errors="replace").splitlines()
              if ":" in line]
    logs = sorted(temporary.glob("LastTest*.log"), key=lambda p: p.stat().st_mtime)
    logs = [p for p in logs if p.name != "LastTestsFailed.log"]
    found = outputs(logs[-1].read_text(errors="replace")) if logs else {}
    for name in failed[:most]:
        lines = found.get(name, "(no output recorded)\n").rstrip("\n").splitlines()
        print(f"\n==== {name}: {len(lines)} lines")
        if len(lines) <= 2 * keep:
            print("\n".join(lines))
        else:
            # A failure's first words say what went wrong, its last how the test ended.
            print("\n".join(lines[:keep]))
            print(f"  ... {len(lines) - 2 * keep} lines left out ...")
            print("\n".join(lines[-keep:]))
    if len(failed) > most:
        print(f"\n==== and {len(failed) - most} more failed tests; their output is in {logs[-1]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
