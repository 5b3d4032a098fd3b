#!/usr/bin/env bash
# valgrind memcheck of short runs of the module (tools/run valgrind, with the ordinary build):
# import, then every kind of valid and failing call a few times (tools/call_run.py); import,
# then every case of the exporter releases (tests/kernel/test_exporter_release.py), in one
# process.
#
#   tools/valgrind.sh PYTHON [VALGRIND OPTIONS...]
#
# Fails on any memory error (invalid read or write, use of uninitialised memory, bad free) and
# on any block definitely lost at exit, except the interpreter's and NumPy's own known leaks
# (tools/valgrind.supp). The interpreter allocates every object with malloc
# (PYTHONMALLOC=malloc), so that memcheck sees each one.
set -euo pipefail
py=$1
shift
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if ! command -v valgrind >/dev/null; then
  # Roots built before valgrind was in the environment's package list lack it.
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    echo "tools/valgrind.sh: installing valgrind with apt-get" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq --no-install-recommends valgrind >/dev/null
  else
    echo "tools/valgrind.sh: valgrind is not installed" >&2
    exit 2
  fi
fi

status=0
for run in tools/call_run.py tests/kernel/test_exporter_release.py; do
  PYTHONMALLOC=malloc valgrind --tool=memcheck --error-exitcode=97 --track-origins=yes \
    --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
    --num-callers=40 --suppressions="$top/tools/valgrind.supp" "$@" \
    "$py" -P "$top/$run" || status=$?
done
exit $status
