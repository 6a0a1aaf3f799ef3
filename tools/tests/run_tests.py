#!/usr/bin/python3
"""Runs the unittest files matching PATTERN in this directory for CTest.

Exit status: 0 when all ran and passed, 1 on a failure or error, 77 (skipped)
when every test was skipped (for instance no openssl command on the machine).
"""

import os
import sys
import unittest


def main():
    pattern = sys.argv[1] if len(sys.argv) > 1 else "test_*.py"
    here = os.path.dirname(os.path.abspath(__file__))
    suite = unittest.defaultTestLoader.discover(here, pattern=pattern, top_level_dir=here)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun == 0 or len(result.skipped) == result.testsRun:
        print("all tests skipped")
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
