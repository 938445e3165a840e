#!/usr/bin/env python3
"""scripts/check-native-paths.py over small sources: every OS file call whose path did not come
through the platform is listed with its line, and calls that only share a name with one, texts,
comments and marked lines are not."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "check-native-paths.py")

# (line, listed?)
CASES = [
    ('FILE* f = fopen(path.c_str(), "rb");', True),
    ("int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);", True),
    ("fd_ = open(path.c_str(), O_RDONLY);", True),
    ("DIR* d = opendir(folder.c_str());", True),
    ("std::ifstream in(name, std::ios::binary);", True),
    ("std::ofstream out;", True),
    ("std::filesystem::create_directories(folder, ec);", True),
    ("for (const auto& e : fs::directory_iterator(folder_, ec)) {", True),
    ("fs::remove(target, ec);", True),
    ("std::remove(temp.c_str());", True),
    ("if (rename(a.c_str(), b.c_str()) != 0) return;", True),
    ("::unlink(p.c_str());", True),
    ("if (stat(p.c_str(), &st) != 0) return;", True),
    ("QFile file(QString::fromStdString(path));", True),
    ("const QFileInfo info(path);", True),
    ("QDir().mkpath(folder);", True),
    ("QPixmap picture(QString::fromStdString(file));", True),
    ("void* h = dlopen(name.c_str(), RTLD_NOW);", True),
    ("execvp(args[0], args.data());", True),
    # Through the platform, marked as native, or a literal path.
    ('FILE* f = std::fopen(plat::OsPath(path).c_str(), "rb");', False),
    ("std::ifstream in(native);  // native path", False),
    ("std::remove(temp.c_str());  // native path: from OsPath above", False),
    ('std::ifstream in("/proc/self/mountinfo");', False),
    ('QPixmap logo(":/images/logo.png");', False),
    # Only the name is shared, or it is no call at all.
    ("v.erase(std::remove(v.begin(), v.end(), x), v.end());", False),
    ("const QLocale locale = QLocale::system();", False),
    ("const QChar s = QDir::separator();", False),
    ("QPixmap mark(16, 16);", False),
    ("static const QIcon icon(MarkPicture());", False),
    ("void* self = dlopen(nullptr, RTLD_NOW);", False),
    # Predicates asked of a status, not of a path; the status call itself is judged.
    ("if (ec || fs::is_symlink(st)) continue;", False),
    ("if (!std::filesystem::is_directory(entryStatus)) return;", False),
    ("return fs::exists(fs::symlink_status(p, ec));", True),
    ("return fs::exists(fs::symlink_status(plat::OsPath(p), ec));", False),
    ("if (fs::is_regular_file(e.symlink_status(ec))) ++n;", False),
    ("if (fs::is_directory(folder, ec)) return;", True),
    ("if (fs::exists(state)) return;", True),
    ("file.open(QIODevice::ReadOnly);", False),
    ("struct stat st {};", False),
    ("// fopen(path) is never called here", False),
    ('log("cannot open(" + name + ")");', False),
    ("/* rename(a, b) */ int x = 0;", False),
]


def listed_lines(text, name="sample.cpp"):
    with tempfile.TemporaryDirectory(prefix="墨维 检查 ") as folder:
        path = os.path.join(folder, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        run = subprocess.run([sys.executable, CHECK, path], capture_output=True, text=True)
        lines = {int(l.split(":")[1]) for l in run.stdout.splitlines() if l.startswith(path + ":")}
        return lines, run.returncode


class CheckNativePaths(unittest.TestCase):
    def test_each_call_is_judged_on_its_own_line(self):
        lines, status = listed_lines("\n".join(line for line, _ in CASES) + "\n")
        want = {n for n, (_, listed) in enumerate(CASES, 1) if listed}
        for n, (line, listed) in enumerate(CASES, 1):
            with self.subTest(line=line):
                self.assertEqual(n in lines, listed)
        self.assertEqual(lines, want)
        self.assertEqual(status, 1)

    def test_a_load_counts_where_the_file_holds_pictures(self):
        atomic = "uint32_t i = index_.load(kRelaxed);\n"
        self.assertEqual(listed_lines(atomic), (set(), 0))
        pictures = "QPixmap p;\nif (!p.load(Q(file))) return;\n"
        self.assertEqual(listed_lines(pictures)[0], {2})

    def test_a_comment_spanning_lines_hides_its_calls(self):
        text = "/* an old way:\n   fopen(path, \"rb\");\n*/\nfopen(path, \"rb\");\n"
        self.assertEqual(listed_lines(text)[0], {4})


if __name__ == "__main__":
    unittest.main()
