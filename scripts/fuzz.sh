#!/usr/bin/env bash
# Builds the libFuzzer harnesses (fuzz/) with clang, ASan and UBSan into build-fuzz/, and runs each
# one from its seed corpus (fuzz/corpus/<harness>) for a fixed number of runs with a fixed seed.
#
#   bash scripts/fuzz.sh              # 20000 runs each, as the test command does
#   bash scripts/fuzz.sh -1 -max_total_time=600 [libFuzzer options...]   # each until stopped or the time is up
#
# Inputs that libFuzzer finds are kept in build-fuzz/corpus/<harness>; a crashing input is written
# to build-fuzz/crash-*.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-20000}
shift || true
build="$root/build-fuzz"
jobs=$(nproc)

cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
for harness in dispatcher hidreportdescriptor; do
    mkdir -p "$build/corpus/$harness"
    log="$build/fuzz_$harness.log"
    if ! (cd "$build" && "./fuzz_$harness" -runs="$runs" -seed=1 "$@" \
            "corpus/$harness" "$root/fuzz/corpus/$harness") >"$log" 2>&1; then
        tail -n 60 "$log"
        echo "fuzz_$harness failed (whole output: $log)" >&2
        exit 1
    fi
    echo "fuzz_$harness: $(grep -E '^Done ' "$log" | tail -n 1)"
done
