#!/usr/bin/env python3
"""Fails when a program source hands the OS a path that did not come through the platform.

    scripts/check-native-paths.py [file...]     (default: every tracked C++ source)

The programs keep paths as GBK texts in Windows or POSIX form; names on disk are UTF-8. The one
way from such a text to the OS is plat::OsPath (platform/files.h) or a plat:: file function, which
convert and resolve it. This check lists, as file:line, every call that names a file to the OS
(fopen, open, opendir, the file streams, std::filesystem operations, remove/rename/unlink/mkdir/
stat and their kin, QFile, QDir, picture loads from a path, dlopen, exec*, popen, system) on a line
that does not show where its path came from. A line passes when:
  - it contains `OsPath(`, or
  - the path it hands over is a string literal (ASCII in the source, native as it stands), or
  - it ends with the marker comment `// native path`, which says the text is native already
    (a result of OsPath or ResolveNativePath kept in a variable, a name read from the OS, a
    path the platform returned); a few words may follow the marker, e.g.
    `// native path: from readdir`.
The platform itself (platform/) and test code (tests/ folders, testing/, fuzz/, bench/), which
builds its own native paths, are not checked. Exits 1 when any line is listed.
"""
import os
import re
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCES = re.compile(r"\.(c|cc|cpp|h|hpp)$")
NOT_CHECKED = re.compile(r"^(platform|testing|fuzz|bench)/|(^|/)tests/")
MARKER = re.compile(r"//\s*native path\b")

# Each entry: a pattern whose end is just after the call's name (an opening parenthesis follows,
# perhaps after a variable name for a declaration), and a label for the listing.
_NOT_MEMBER = r"(?<![\w.>$:])"  # not a member call (x.open, p->remove) nor part of a longer name
_GLOBAL = r"(?<![\w>])::"  # ::open, not QLocale::system
CALLS = [
    (r"(?:std::|" + _GLOBAL + "|" + _NOT_MEMBER + r")(?:fopen|freopen|fopen64)\s*(?=\()", "fopen"),
    (r"(?:" + _GLOBAL + "|" + _NOT_MEMBER + r")(?:open|open64|openat|creat)\s*(?=\()", "open"),
    (r"(?:" + _GLOBAL + "|" + _NOT_MEMBER + r")(?:opendir|scandir)\s*(?=\()", "opendir"),
    (r"std::(?:basic_)?(?:i|o)?fstream\b(?:\s+\w+)?\s*(?=[({])", "file stream"),
    (r"std::(?:basic_)?(?:i|o)?fstream\b(?:\s+\w+)?\s*(?=;)", "file stream"),
    (r"(?:std::|" + _GLOBAL + "|" + _NOT_MEMBER + r")(?:remove|rename|renameat|unlink|unlinkat|rmdir|mkdir|"
     r"mkdirat|stat|lstat|stat64|lstat64|statvfs|access|faccessat|truncate|chmod|chown|"
     r"realpath|utime|utimes|utimensat|symlink|readlink|mkfifo|mkstemp|mkstemps|mkdtemp)\s*(?=\()",
     "file call"),
    (r"(?:std::filesystem|\bfs)::(?!path\b|perms\b|file_type\b|copy_options\b|directory_options\b|"
     r"filesystem_error\b|file_time_type\b|perm_options\b|space_info\b|file_status\b|"
     r"directory_entry\b|u8path\b)\w+", "std::filesystem"),
    (r"\bQ(?:File|SaveFile|FileInfo|Dir|DirIterator|ImageReader|ImageWriter|Settings|"
     r"TemporaryFile|LockFile|Library|PluginLoader)\b(?!::(?:separator|toNativeSeparators|"
     r"fromNativeSeparators|cleanPath|homePath|tempPath|currentPath|rootPath|home|temp|root|"
     r"Format|NativeFormat|IniFormat|OpenMode|Permission|Filter|SortFlag)\b)", "Qt file"),
    (r"\bQ(?:Pixmap|Image|Icon|Movie)\b(?:\s+\w+)?\s*(?=[({]\s*(?:QString|QLatin1String|\"|u8\"|"
     r"\w*(?:[Pp]ath|[Ff]ile|[Nn]ame)\w*\s*[,)}]))", "picture from a path"),
    (r"(?:\.|->)(?:load|save)\s*(?=\((?!\s*\)|\s*std::memory_order))", "picture load/save"),
    (r"\bQUrl::fromLocalFile\b", "local file URL"),
    (r"\bQProcess::(?:startDetached|execute)\b|(?:\.|->)setProgram\s*(?=\()", "Qt process"),
    (r"(?:" + _GLOBAL + "|" + _NOT_MEMBER + r")dlopen\s*(?=\()(?!\(\s*(?:nullptr|NULL|0)\s*,)", "dlopen"),
    (r"(?:" + _GLOBAL + "|" + _NOT_MEMBER + r")(?:execv|execvp|execve|execvpe|execl|execlp|execle|posix_spawn|"
     r"posix_spawnp|popen|system)\s*(?=\()", "exec"),
]
CALLS = [(re.compile(p), label) for p, label in CALLS]
# An argument list that is one string literal, first or alone: `("/proc/self/mountinfo", ...)`.
LITERAL_ARG = re.compile(r'\s*(?:\w+\s*)?[({]\s*(?:u8|L|u|U)?"(?:[^"\\]|\\.)*"\s*(?:[,)}]|$)')
# Qt resources (":/...") are not files.
RESOURCE_ARG = re.compile(r'\s*(?:\w+\s*)?[({]\s*(?:QStringLiteral\(|QLatin1String\()?\s*":/')
PICTURE_TYPES = re.compile(r"\bQ(?:Pixmap|Image|Icon|Movie|Translator)\b")


def arguments(code, start):
    """The top-level argument count of the call whose '(' is at or after start, or None."""
    open_at = code.find("(", start)
    if open_at < 0:
        return None
    depth, count = 0, 1
    for c in code[open_at:]:
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                return count
        elif c == "," and depth == 1:
            count += 1
    return count  # continues on the next line


# A file status rather than a path: a variable named so, or a status call (itself checked).
STATUS_ARG = re.compile(r"\(\s*(?:(?:st|\w*[Ss]tatus\w*)\s*\)|(?:(?:std::filesystem|fs)::|[\w\]]+(?:\.|->))"
                        r"(?:symlink_)?status\s*\()")
STATUS_PREDICATE = re.compile(r"::(?:is_\w+|exists|status_known)$")


def not_a_file_call(label, m, code, text):
    """Calls that share a name with a file call: std::remove(first, last, value) of <algorithm>,
    an atomic's load/save where the file holds no picture, a std::filesystem predicate asked of a
    file status."""
    name = m.group(0)
    if label == "std::filesystem" and STATUS_PREDICATE.search(name) and STATUS_ARG.match(code[m.end():]):
        return True
    if label == "file call" and name.rstrip().endswith("remove") and (arguments(code, m.end()) or 1) >= 3:
        return True
    if label == "picture load/save" and not PICTURE_TYPES.search(text):
        return True
    return False


def code_of(lines):
    """Yields (number, code, raw): code is raw with comments and the insides of literals blanked
    (columns kept), so that a call named in a comment or a text is not taken for one."""
    in_block = False
    for number, raw in enumerate(lines, 1):
        out = []
        i = 0
        n = len(raw)
        while i < n:
            if in_block:
                end = raw.find("*/", i)
                j = n if end < 0 else end + 2
                in_block = end < 0
                out.append(" " * (j - i))
                i = j
                continue
            c = raw[i]
            if raw.startswith("//", i):
                break
            if raw.startswith("/*", i):
                in_block = True
                out.append("  ")
                i += 2
                continue
            if c == '"' or (c == "'" and not (i > 0 and raw[i - 1].isalnum())):
                # A raw string R"(...)" is skipped to its end on this line.
                if c == '"' and i > 0 and raw[i - 1] == "R":
                    close = raw.find(')"', i)
                    j = n if close < 0 else close + 2
                    out.append('"' + " " * max(0, j - i - 2) + '"')
                    i = j
                    continue
                j = i + 1
                while j < n and raw[j] != c:
                    j += 2 if raw[j] == "\\" else 1
                out.append(c + " " * max(0, min(j, n) - i - 1) + (c if j < n else ""))
                i = j + 1
                continue
            out.append(c)
            i += 1
        yield number, "".join(out), raw


def offences(path, text):
    found = []
    for number, code, raw in code_of(text.splitlines()):
        stripped = code.strip()
        if not stripped or stripped.startswith("#"):
            continue
        if "OsPath(" in code or MARKER.search(raw):
            continue
        for pattern, label in CALLS:
            for m in pattern.finditer(code):
                if re.match(r"\s*namespace\s+fs\b", code) or not_a_file_call(label, m, code, text):
                    continue
                # Judge the argument on the raw text, where literals keep their letters.
                rest = raw[m.end():]
                if LITERAL_ARG.match(rest) or RESOURCE_ARG.match(rest):
                    continue
                found.append((number, label, raw.strip()))
                break
            else:
                continue
            break
    return [f"{path}:{n}: {label}: {line}" for n, label, line in found]


def tracked_sources():
    out = subprocess.run(["git", "ls-files", "-z"], cwd=TOP, check=True, capture_output=True).stdout
    return [p for p in out.decode().split("\0") if p and SOURCES.search(p)]


def main(argv):
    files = argv[1:] or [p for p in tracked_sources() if not NOT_CHECKED.search(p)]
    listed = []
    for rel in files:
        path = rel if os.path.isabs(rel) else os.path.join(TOP, rel)
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                listed += offences(rel, f.read())
        except FileNotFoundError:
            continue
    for line in listed:
        print(line)
    if listed:
        print(f"check-native-paths: {len(listed)} call(s) above hand the OS a path that does not come "
              "through plat::OsPath or a plat:: file function; convert it, or mark a text that is "
              "native already with a trailing `// native path`", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
