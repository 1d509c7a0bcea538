#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer in build/asan and runs
# the test suite against that build (imported through PYTHONPATH, never installed). Any memory
# error, undefined behaviour or leak fails the run. Arguments go to pytest, e.g. a subset:
#   tools/sanitize.sh tests/test_leaks.py -x
# With --python first, the rest runs as a Python command line instead (tools/fuzz.sh --asan).
# ASAN_EXTRA adds sanitizer options, e.g. ASAN_EXTRA=fast_unwind_on_malloc=0 for whole leak
# stacks through the interpreter (ten times slower).
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v cmake >/dev/null; then  # a bare machine: the build tool from PyPI
  python3 -m pip install -q "cmake>=3.26"
  PATH="$(python3 -c 'import sysconfig; print(sysconfig.get_path("scripts"))'):$PATH"
fi
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DTARVO_SANITIZE=ON >/dev/null
cmake --build build/asan -j"${JOBS:-2}"

# The interpreter is not instrumented, so the runtimes of the compiler that built the extension
# (g++ 12 here) must be loaded before it; only into the interpreter itself (not a launcher script).
CXX="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build/asan/CMakeCache.txt)"
PRELOAD="$("$CXX" -print-file-name=libasan.so) $("$CXX" -print-file-name=libubsan.so)"
PYTHON="$(python3 -c 'import sys; print(sys.executable)')"
# Python objects through malloc, so the sanitizer sees them too.
export PYTHONMALLOC=malloc
# Reports go to files, printed at the end: pytest captures the standard error of each test, and a
# report written there would die with the process (tools/asan/sitecustomize.py sets the path of
# the undefined-behaviour runtime).
export TARVO_SANITIZER_REPORTS="$PWD/build/asan/report"
rm -f "$TARVO_SANITIZER_REPORTS".* "$TARVO_SANITIZER_REPORTS"-children.*
export ASAN_OPTIONS="detect_leaks=1:strict_init_order=1:log_path=$TARVO_SANITIZER_REPORTS${ASAN_EXTRA:+:$ASAN_EXTRA}"
export LSAN_OPTIONS="suppressions=$PWD/tools/asan/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export PYTHONPATH="tools/asan:build/asan:python${PYTHONPATH:+:$PYTHONPATH}"
status=0
if [[ "${1:-}" == --python ]]; then
  LD_PRELOAD="$PRELOAD" "$PYTHON" "${@:2}" || status=$?
else
  LD_PRELOAD="$PRELOAD" "$PYTHON" -m pytest -q -p no:cacheprovider "$@" || status=$?
fi
if compgen -G "$TARVO_SANITIZER_REPORTS.*" >/dev/null; then
  cat "$TARVO_SANITIZER_REPORTS".* >&2
  echo "sanitizer reports: $TARVO_SANITIZER_REPORTS.*" >&2
  [[ $status -ne 0 ]] || status=1
fi
# Processes the suite started fail their own tests through their exit codes; their reports are shown.
if compgen -G "$TARVO_SANITIZER_REPORTS-children.*" >/dev/null; then
  echo "reports of processes the suite started (their tests check how they exit):" >&2
  cat "$TARVO_SANITIZER_REPORTS"-children.* >&2
fi
exit "$status"
