"""Shared set-up of the test suite."""

import pathlib
import sys

# pytest's importlib mode puts no test folder on sys.path; the helper modules that live beside
# the tests (kernel_reference) are imported by name from here.
sys.path.insert(0, str(pathlib.Path(__file__).parent))
