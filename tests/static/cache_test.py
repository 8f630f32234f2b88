#!/usr/bin/env python3
"""The static analysis's memory of clean results, on a tree of two small sources: after a clean
run, a warning planted in the source, in a header it reads, by its flags or by a changed
.clang-tidy is found; an inline suppression removed from a comment is found by cppcheck; an
unchanged input is not analysed again.

Environment (set by CTest): BARO_ANALYSIS, the analysis script.
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

ANALYSIS = os.environ.get("BARO_ANALYSIS",
                          os.path.join(os.path.dirname(__file__), "../../scripts/static_analysis.py"))

SOURCE = '#include "shared.h"\nint twice(int value) { return 2 * bump(value); }\n'
HEADER = "inline int bump(int value) { return value + 1; }\n"
# readability-else-after-return finds this.
ELSE_AFTER_RETURN = ("inline int bump(int value) {\n  if (value > 0) {\n    return value + 1;\n"
                     "  } else {\n    return value;\n  }\n}\n")
TIDY_CONFIG = "Checks: '-*,readability-else-after-return'\nWarningsAsErrors: '*'\nHeaderFilterRegex: '.*'\n"
# readability-identifier-length finds the one-letter name in the planted line.
STRICTER_CONFIG = TIDY_CONFIG.replace("else-after-return", "else-after-return,readability-identifier-length")
PLANTED_BY_FLAG = "#ifdef PLANT\ninline int pick(int v) { if (v) { return 1; } else { return 0; } }\n#endif\n"
# cppcheck's arrayIndexOutOfBounds, suppressed by the comment above it.
SUPPRESSED = ("inline int last() {\n  int a[2] = {1, 2};\n  // cppcheck-suppress arrayIndexOutOfBounds\n"
              "  return a[2];\n}\n")


class Tree:
    """A source tree with src/twice.cpp and src/shared.h, and two build folders (a host and a
    firmware one, as the cppcheck run takes both) whose compile commands name it."""

    def __init__(self, root):
        self.root = root
        self.src = os.path.join(root, "src")
        os.makedirs(self.src)
        self.write("twice.cpp", SOURCE)
        self.write("shared.h", HEADER)
        self.write(".clang-tidy", TIDY_CONFIG)
        self.builds = [os.path.join(root, "build-host"), os.path.join(root, "build-firmware")]
        self.flags("")

    def write(self, name, text):
        with open(os.path.join(self.src, name), "w") as f:
            f.write(text)

    def flags(self, extra):
        for build in self.builds:
            os.makedirs(build, exist_ok=True)
            source = os.path.join(self.src, "twice.cpp")
            command = f"c++ -I{self.src} -std=c++20 {extra} -o twice.o -c {source}"
            with open(os.path.join(build, "compile_commands.json"), "w") as f:
                json.dump([{"directory": build, "command": command, "file": source}], f)

    def run(self, *args):
        env = dict(os.environ, BARO_ANALYSIS_ROOT=self.root)
        env.pop("BARO_ANALYSIS_CACHE", None)
        r = subprocess.run([ANALYSIS, *args], capture_output=True, text=True, env=env,
                           timeout=120, check=False)
        return r.returncode, r.stdout + r.stderr

    def tidy(self):
        return self.run("clang-tidy-one", self.builds[0], os.path.join(self.src, "twice.cpp"),
                        "twice.o")

    def cppcheck(self):
        return self.run("cppcheck", *self.builds)


class ClangTidyCache(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.tree = Tree(self.tmp.name)
        status, out = self.tree.tidy()
        self.assertEqual(status, 0, out)
        self.assertIn("twice.cpp: clean\n", out)

    def tearDown(self):
        self.tmp.cleanup()

    def assert_unchanged(self):
        status, out = self.tree.tidy()
        self.assertEqual(status, 0, out)
        self.assertIn("unchanged since its last clean run", out)

    def assert_found(self, where):
        status, out = self.tree.tidy()
        self.assertEqual(status, 1, out)
        self.assertIn(where, out)
        self.assertIn("error: ", out)
        # A finding is never remembered: the next run finds it again.
        status, again = self.tree.tidy()
        self.assertEqual(status, 1, again)

    def test_an_unchanged_input_is_not_analysed_again(self):
        self.assert_unchanged()

    def test_a_warning_planted_in_a_changed_source_is_found(self):
        self.tree.write("twice.cpp", SOURCE + ELSE_AFTER_RETURN.replace("bump", "other"))
        self.assert_found("twice.cpp:")
        # Put back as it was, the clean result of that input holds again.
        self.tree.write("twice.cpp", SOURCE)
        self.assert_unchanged()

    def test_a_warning_planted_in_a_header_it_reads_is_found(self):
        self.tree.write("shared.h", ELSE_AFTER_RETURN)
        self.assert_found("shared.h:")

    def test_a_changed_configuration_is_applied(self):
        self.tree.write("shared.h", HEADER.replace("value", "v"))
        status, out = self.tree.tidy()
        self.assertEqual(status, 0, out)  # the short name is no finding yet
        self.tree.write(".clang-tidy", STRICTER_CONFIG)
        self.assert_found("shared.h:")

    def test_changed_flags_are_analysed_again(self):
        self.tree.write("shared.h", HEADER + PLANTED_BY_FLAG)
        status, out = self.tree.tidy()
        self.assertEqual(status, 0, out)  # without PLANT, the header is clean
        self.tree.flags("-DPLANT")
        self.assert_found("shared.h:")

    def test_nothing_is_remembered_when_the_cache_is_off(self):
        env_run = subprocess.run(
            [ANALYSIS, "clang-tidy-one", self.tree.builds[0],
             os.path.join(self.tree.src, "twice.cpp"), "twice.o"],
            capture_output=True, text=True, timeout=120, check=False,
            env=dict(os.environ, BARO_ANALYSIS_ROOT=self.tree.root, BARO_ANALYSIS_CACHE="0"))
        self.assertEqual(env_run.returncode, 0, env_run.stdout + env_run.stderr)
        self.assertIn("twice.cpp: clean\n", env_run.stdout)


class CppcheckCache(unittest.TestCase):
    def test_a_removed_suppression_and_a_planted_error_are_found(self):
        with tempfile.TemporaryDirectory() as tmp:
            tree = Tree(tmp)
            tree.write("shared.h", HEADER + SUPPRESSED)
            status, out = tree.cppcheck()
            self.assertEqual(status, 0, out)
            self.assertIn("1 host sources (0 unchanged", out)
            status, out = tree.cppcheck()
            self.assertEqual(status, 0, out)
            self.assertIn("1 host sources (1 unchanged", out)
            # Only the comment changes: the suppression is gone, the finding is there.
            tree.write("shared.h", HEADER + SUPPRESSED.replace("cppcheck-suppress", "was"))
            status, out = tree.cppcheck()
            self.assertEqual(status, 1, out)
            self.assertIn("arrayIndexOutOfBounds", out)
            tree.write("shared.h", HEADER)
            self.assertEqual(tree.cppcheck()[0], 0)
            tree.write("twice.cpp", SOURCE + "int wrong() { int b[3] = {0, 0, 0}; return b[3]; }\n")
            status, out = tree.cppcheck()
            self.assertEqual(status, 1, out)
            self.assertIn("arrayIndexOutOfBounds", out)


if __name__ == "__main__":
    unittest.main(verbosity=1, argv=sys.argv[:1])
