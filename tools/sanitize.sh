#!/usr/bin/env bash
# The test suite against the build of vorlane with AddressSanitizer and UndefinedBehaviorSanitizer
# (tools/run sanitize builds it and calls this with its interpreter):
#
#   tools/sanitize.sh PYTHON [PYTEST ARGS...]
#
# The interpreter is not instrumented, so the sanitizer runtimes are preloaded; it allocates
# every object with malloc (PYTHONMALLOC=malloc), so that each one has its own redzones and is
# seen by the leak checker. A process with a report ends at once with SIGABRT. Every process,
# test children included, writes its AddressSanitizer reports to build/sanitize-reports/;
# UndefinedBehaviorSanitizer's runtime ignores log_path beside AddressSanitizer's and writes to
# stderr, which pytest therefore leaves uncaptured (--capture=sys captures only what Python
# code prints), so that a report shows before the process ends.
#
# Two passes:
#  1. the test suite (PYTEST ARGS select from it), for memory errors and undefined behaviour;
#  2. leaks: every kind of call (tools/call_run.py), every case of the exporter releases
#     (tests/kernel/test_exporter_release.py, all in one process), the fuzz and stress tests and
#     the tests of the module's import (tests/kernel/test_module.py, whose children import it
#     in every way that can fail), with leak detection at each process's exit. This pass records the whole
#     stack of every allocation, which tells whose allocation a leaked block was but makes
#     every allocation slow, so it runs only what exercises the calls. tools/sanitize_reports.py
#     then fails the run on any report, and on any leak of the module's own allocations; the
#     interpreter's and NumPy's own leaks at exit pass (tools/sanitize.supp lists those that
#     need an entry).
set -euo pipefail
py=$1
shift
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
reports="$top/build/sanitize-reports"
rm -rf "$reports"
mkdir -p "$reports"

asan=$(g++ -print-file-name=libasan.so)
ubsan=$(g++ -print-file-name=libubsan.so)
if [ ! -e "$asan" ] || [ ! -e "$ubsan" ]; then
  echo "tools/sanitize.sh: g++ has no AddressSanitizer or UndefinedBehaviorSanitizer runtime" >&2
  exit 2
fi

# AddressSanitizer's reports go to files, so that a child process's stderr stays what its
# test expects.
# allocator_may_return_null=1: an impossible allocation (a huge thread count) fails as it does
# without the sanitizer, with NumPy's MemoryError. quarantine_size_mb=16: freed memory stays
# poisoned until 16 MB more has been freed, which catches a use after free, and the resident
# memory stays within what the suite's memory tests allow (the default 256 MB would not).
common="abort_on_error=1:halt_on_error=1:print_stacktrace=1:disable_coredump=1"
asan_options="$common:log_path=$reports/asan:detect_stack_use_after_return=1:strict_string_checks=1"
asan_options+=":check_initialization_order=1:allocator_may_return_null=1:quarantine_size_mb=16"
export LD_PRELOAD="$asan $ubsan" PYTHONMALLOC=malloc
export UBSAN_OPTIONS="$common:report_error_type=1"

status=0
echo "tools/sanitize.sh: the test suite, for memory errors and undefined behaviour" >&2
ASAN_OPTIONS="$asan_options:detect_leaks=0" VORLANE_SANITIZE=1 \
  "$py" -P -m pytest -p no:cacheprovider --capture=sys "$@" || status=$?

# Leaks do not end a process with an error (exitcode=0): which are the module's is decided
# from the reports. fast_unwind_on_malloc=0: the interpreter has no frame pointers, so only the
# slower unwinder gives an allocation's stack back to the module's code.
echo "tools/sanitize.sh: leaks of every kind of call, the exporter releases, the fuzz and stress tests and the import" >&2
export ASAN_OPTIONS="$asan_options:detect_leaks=1:exitcode=0:fast_unwind_on_malloc=0:malloc_context_size=16"
export LSAN_OPTIONS="suppressions=$top/tools/sanitize.supp:print_suppressions=0"
"$py" -P "$top/tools/call_run.py" || status=$?
"$py" -P "$top/tests/kernel/test_exporter_release.py" || status=$?
leak_tests=("$top/tests/kernel/intake/test_fuzz_intake.py" "$top/tests/kernel/test_stress.py")
[ -e "$top/tests/kernel/test_module.py" ] && leak_tests+=("$top/tests/kernel/test_module.py")
VORLANE_SANITIZE=leaks "$py" -P -m pytest -p no:cacheprovider --capture=sys -q "${leak_tests[@]}" || status=$?

unset LD_PRELOAD
"$py" -P "$top/tools/sanitize_reports.py" "$reports" || status=$?
exit $status
