"""The tests' entry: unittest's, with an exit status that tells a skip from a pass.

A module whose cases all passed exits 0; one with a failure or an error exits 1;
one with no failure but a skipped case exits SKIPPED, which CMake's
SKIP_RETURN_CODE names, so that ctest shows it as not run instead of passed.
Each skip's reason is also appended to the file that JARWICK_TEST_SKIPS names,
for script/test to list at its end."""

import os
import sys
import unittest

SKIPPED = 77


def main():
    program = unittest.main(module="__main__", exit=False)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    if not result.skipped:
        sys.exit(0)
    log = os.environ.get("JARWICK_TEST_SKIPS")
    if log:
        name = os.path.basename(sys.argv[0])
        with open(log, "a", encoding="utf-8") as f:
            for case, reason in result.skipped:
                f.write(f"{name} {case.id().split('.', 1)[-1]}: {reason}\n")
    sys.exit(SKIPPED)
