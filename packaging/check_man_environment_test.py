#!/usr/bin/env python3
"""check-man-environment.py on small sources and pages: each way a program reads a variable is
seen, and a variable read but not documented, documented but not read, or read in a way the
check cannot follow fails it."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECK = Path(__file__).resolve().parent / "check-man-environment.py"

# Reads CIRCLE_LOG through a helper, TERM through the same helper, HOME directly and
# CIRCLE_SERVER_STATE through a constant.
SOURCE = """
namespace {
std::string_view variable(const char* name) noexcept {
  if (name == nullptr) {
    return {};
  }
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view{} : std::string_view(value);
}
constexpr const char* kState = "CIRCLE_SERVER_STATE";
}  // namespace
void configure() {
  auto log = variable("CIRCLE_LOG");
  auto term = variable("TERM");
  const char* home = ::getenv("HOME");
  report("CIRCLE_LOG: bad level");
}
"""


def page(*names: str) -> str:
    entries = "".join(f".TP\n.B {name}\nWhat it does.\n" for name in names)
    return f'.TH X 1\n.SH NAME\nx\n.SH ENVIRONMENT\nRead at start-up.\n{entries}.SH "SEE ALSO"\n'


ALL = ("CIRCLE_LOG", "CIRCLE_SERVER_STATE", "HOME", "TERM")


class TestCheckManEnvironment(unittest.TestCase):
    def check(self, page_text: str, source: str = SOURCE) -> subprocess.CompletedProcess:
        with tempfile.TemporaryDirectory() as tmp:
            (Path(tmp) / "x.1").write_text(page_text)
            (Path(tmp) / "main.cpp").write_text(source)
            return subprocess.run(
                [sys.executable, "-B", str(CHECK), f"{tmp}/x.1", f"{tmp}/main.cpp"],
                capture_output=True, text=True, timeout=30, check=False)

    def test_a_page_naming_exactly_what_is_read_passes(self):
        result = self.check(page(*ALL))
        self.assertEqual((result.returncode, result.stderr), (0, ""))

    def test_a_mismatch_fails_and_says_what_to_do(self):
        cases = [
            ("a variable read through the helper, undocumented",
             page("CIRCLE_LOG", "CIRCLE_SERVER_STATE", "HOME"), SOURCE,
             "the program reads TERM"),
            ("a setting named by a constant, undocumented",
             page("CIRCLE_LOG", "HOME", "TERM"), SOURCE,
             "the program reads CIRCLE_SERVER_STATE"),
            ("a variable documented that nothing reads",
             page(*ALL, "CIRCLE_LOG_COLORS"), SOURCE,
             "ENVIRONMENT documents CIRCLE_LOG_COLORS, which"),
            ("a read the check cannot follow",
             page(*ALL), SOURCE + 'void f() { std::getenv(names()[0]); }\n',
             "getenv with an argument that names no variable"),
            ("no ENVIRONMENT section",
             ".TH X 1\n.SH NAME\nx\n", SOURCE, "has no ENVIRONMENT section"),
        ]
        for what, page_text, source, message in cases:
            with self.subTest(what):
                result = self.check(page_text, source)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)


if __name__ == "__main__":
    unittest.main()
