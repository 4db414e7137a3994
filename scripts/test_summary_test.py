#!/usr/bin/env python3
"""scripts/test-summary on JUnit reports as CTest writes them: a skipped test is counted apart
from the passed ones and listed with its reason, whether it is a script that exits with its
skip status or a GoogleTest case that calls GTEST_SKIP()."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SUMMARY = Path(__file__).resolve().parent / "test-summary"

# Shaped like `ctest --output-junit`: status "run" passed, "notrun" skipped, "fail" failed.
REPORT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="5" failures="{failures}" disabled="0" skipped="2">
  <testcase name="handler_test.Handler.Answers" status="run">
    <system-out>[ RUN      ] Handler.Answers
[       OK ] Handler.Answers (0 ms)
</system-out>
  </testcase>
  <testcase name="scaling.nginx" status="notrun">
    <skipped message="SKIP_RETURN_CODE=77"/>
    <system-out>scaling: starting
scaling: skipped: needs nginx
</system-out>
  </testcase>
  <testcase name="net_test.Socket.Ipv6" status="notrun">
    <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
    <system-out>Running main() from gmock_main.cc
[ RUN      ] Socket.Ipv6
net/socket_test.cpp:40: Skipped
no IPv6 loopback on this machine

[  SKIPPED ] Socket.Ipv6 (0 ms)
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] Socket.Ipv6
</system-out>
  </testcase>
  <testcase name="quiet.skip" status="notrun">
    <skipped message="SKIP_RETURN_CODE=77"/>
    <system-out></system-out>
  </testcase>
  {failed_case}
</testsuite>
"""
FAILED_CASE = """<testcase name="client_e2e" status="fail">
    <failure message="Failed"/>
    <system-out>boom</system-out>
  </testcase>"""


def run(*reports: str, steps: tuple[str, ...] = ()) -> subprocess.CompletedProcess:
    with tempfile.TemporaryDirectory() as tmp:
        arguments = [f"--skipped={step}" for step in steps]
        for index, report in enumerate(reports):
            path = Path(tmp) / f"{index}.xml"
            path.write_text(report)
            arguments.append(f"preset{index}={path}")
        return subprocess.run([sys.executable, "-B", str(SUMMARY), *arguments],
                              capture_output=True, text=True, timeout=30, check=False)


class TestSummary(unittest.TestCase):
    def test_skipped_tests_are_counted_apart_and_listed_with_their_reasons(self):
        clean = REPORT.format(failures=0, failed_case="")
        result = run(clean, clean)
        self.assertEqual(result.returncode, 0, result.stderr)
        per_preset = [
            "skipped: scaling.nginx (preset{}): scaling: skipped: needs nginx",
            "skipped: net_test.Socket.Ipv6 (preset{}): no IPv6 loopback on this machine",
            "skipped: quiet.skip (preset{}): SKIP_RETURN_CODE=77",
        ]
        expected = [line.format(index) for index in (0, 1) for line in per_preset]
        self.assertEqual(result.stdout.splitlines(),
                         expected + ["test: 2 passed, 6 skipped, 0 failed"])

    def test_a_skipped_step_of_the_script_is_counted_and_listed_first(self):
        step = "package install, upgrade and purge: needs root"
        result = run(REPORT.format(failures=0, failed_case=""), steps=(step,))
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0], "skipped: " + step)
        self.assertEqual(lines[-1], "test: 1 passed, 4 skipped, 0 failed")

    def test_a_failed_test_is_counted_and_fails_the_summary(self):
        result = run(REPORT.format(failures=1, failed_case=FAILED_CASE))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout.splitlines()[-1], "test: 1 passed, 3 skipped, 1 failed")

    def test_a_missing_report_is_an_error(self):
        result = run()
        self.assertEqual(result.returncode, 2)
        with tempfile.TemporaryDirectory() as tmp:
            missing = subprocess.run(
                [sys.executable, "-B", str(SUMMARY), f"dev={tmp}/none.xml"],
                capture_output=True, text=True, timeout=30, check=False)
        self.assertEqual(missing.returncode, 1)
        self.assertIn("cannot read", missing.stderr)


class SuiteLine(unittest.TestCase):
    def line(self, report: str, seconds: str) -> subprocess.CompletedProcess:
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp) / "dev.xml"
            path.write_text(report)
            return subprocess.run([sys.executable, "-B", str(SUMMARY), "--suite", "dev",
                                   seconds, str(path)],
                                  capture_output=True, text=True, timeout=30, check=False)

    def test_one_line_with_the_counts_and_the_time(self):
        result = self.line(REPORT.format(failures=0, failed_case=""), "42")
        self.assertEqual((result.returncode, result.stdout),
                         (0, "dev: 1 passed, 3 skipped, 0 failed in 42 s\n"))

    def test_a_failed_test_follows_in_full(self):
        result = self.line(REPORT.format(failures=1, failed_case=FAILED_CASE), "185")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "dev: 1 passed, 3 skipped, 1 failed in 3 min 5 s\n"
                                        "--- failed: client_e2e\nboom\n")


if __name__ == "__main__":
    unittest.main()
