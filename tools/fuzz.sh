#!/usr/bin/env bash
# Fuzzes Timeframe.from_str, stores made from odd frame-like objects (from_pandas, from_frame) and
# the backtest's bulk entry points, for a bounded time, against the development build. Run by
# hand; note the result in the README's testing section.
#   tools/fuzz.sh [seconds]              atheris if installed (pip install atheris), else random
#   tools/fuzz.sh [seconds] --random     the seeded random driver (seed: FUZZ_SEED, default 0)
#   tools/fuzz.sh [seconds] --asan       the random driver against the sanitizer build
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION="${1:-300}"

if [[ " $* " == *" --asan "* ]]; then
  exec tools/sanitize.sh --python tools/fuzz_target.py --random "$DURATION" "${FUZZ_SEED:-0}"
fi

cmake -S . -B build/dev -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/dev -j"${JOBS:-2}"
export PYTHONPATH="build/dev:python${PYTHONPATH:+:$PYTHONPATH}"

if [[ " $* " == *" --random "* ]] || ! python3 -c "import atheris" 2>/dev/null; then
  exec python3 tools/fuzz_target.py --random "$DURATION" "${FUZZ_SEED:-0}"
fi
mkdir -p build/fuzz-corpus
exec python3 tools/fuzz_target.py -max_total_time="$DURATION" -timeout=30 -print_final_stats=1 build/fuzz-corpus
