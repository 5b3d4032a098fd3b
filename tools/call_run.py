"""A short run of every kind of call, for valgrind memcheck (tools/run valgrind) and the leak
pass of tools/run sanitize: import the module, then make every valid and every failing call of
tests/support/call_cases.py a few times, with 1, 2, 3 and the default number of threads among
them. Exits with status 1 if any call had a wrong outcome or a buffer was not given back.

All imports come first, so that the allocations of the calls are told apart from those of the
imports.
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))  # the package support
from support import call_cases  # noqa: E402

ROUNDS = 2


def main():
    serial = call_cases.serial_results()
    wrong = [w for _ in range(ROUNDS) for name in list(call_cases.VALID) + list(call_cases.FAILING)
             if (w := call_cases.check(name, serial))]
    outstanding = [e.outstanding for e in call_cases.EXPORTERS]
    calls = ROUNDS * (len(call_cases.VALID) + len(call_cases.FAILING))
    print(f"{calls} calls, {len(wrong)} wrong, buffers outstanding: {sum(outstanding)}")
    for w in wrong:
        print(w)
    return 1 if wrong or any(outstanding) else 0


if __name__ == "__main__":
    sys.exit(main())
