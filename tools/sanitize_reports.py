"""Reads the sanitizer reports of a tools/sanitize.sh run and fails on any of the module's.

    python tools/sanitize_reports.py REPORTS_FOLDER

Every AddressSanitizer or UndefinedBehaviorSanitizer error report fails the run. A leak report
fails it when one of its leaked blocks was allocated by the module: the allocation's stack,
read from the allocation outwards, reaches a frame of the module (its shared object, its
sources or the native test program) before any frame that imports a module. The interpreter
and NumPy leak some blocks at every exit; those are allocated inside an import, or by the
interpreter on its own, and are counted but pass. (The allocation stack of a block is that of
its first allocation: the interpreter reuses freed objects, so a block that an import leaks
may show the stack of an earlier, unrelated allocation. Stacks without any frame of the module
are therefore never the module's leaks.)
"""

import pathlib
import re
import sys

OWN = re.compile(r"vorlane/dense/structural/_kernel/|_ssim_kernels|tests/native/")
IMPORT = re.compile(r" in (PyImport_\w+|PyInit_\w+|PyModule_ExecDef)[ (]")
FRAME = re.compile(r"^\s*#\d+ ")


def leak_blocks(text):
    """The blocks of one leak report, each a (header, frames) pair."""
    blocks = re.split(r"\n(?=(?:Direct|Indirect) leak of )", text)
    for block in blocks[1:]:
        lines = block.splitlines()
        frames = [line for line in lines[1:] if FRAME.match(line)]
        yield lines[0], frames


def allocated_by_module(frames):
    for frame in frames[1:]:  # frames[0] is the allocator
        if OWN.search(frame):
            return True
        if IMPORT.search(frame):
            return False
    return False


def main(folder):
    failures, ignored = [], 0
    files = sorted(pathlib.Path(folder).iterdir())
    for path in files:
        text = path.read_text(errors="replace")
        for report in re.split(r"\n(?==+\n==\d+==ERROR: )", text):
            if "ERROR: LeakSanitizer" in report:
                for header, frames in leak_blocks(report):
                    if allocated_by_module(frames):
                        failures.append(f"{path.name}: {header}\n" + "\n".join(frames))
                    else:
                        ignored += 1
            elif report.strip():
                failures.append(f"{path.name}:\n{report.strip()}")
    print(f"sanitizer reports: {len(files)} file(s); {ignored} leaked block(s) of the interpreter "
          f"and NumPy passed; {len(failures)} report(s) of the module", file=sys.stderr)
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
