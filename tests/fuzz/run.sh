#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a bounded time.
#   tests/fuzz/run.sh [SECONDS] [TARGET...]
# SECONDS per target comes from the argument, else FUZZ_SECONDS, else 60. TARGET names are
# file names in tests/fuzz without .cpp; all targets when none are given. The build goes to
# FUZZ_BUILD_DIR (default build-fuzz/); each target's growing corpus lives there in
# corpus/<target> (seeded from tests/fuzz/corpus/<target>) and crashing inputs in
# findings/<target>/. The run fails when any target found a crash, leak or broken property.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-60}
if [[ ${1:-} =~ ^[0-9]+$ ]]; then
    SECONDS_EACH=$1
    shift
fi
ALL_TARGETS=(package_loader slip_response telnet_decoder encoding config_block)
TARGETS=("$@")
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=("${ALL_TARGETS[@]}")

log() { printf '==> %s\n' "$*" >&2; }

SAN="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
if [ ! -f "$BUILD/build.ninja" ]; then
    log "configuring $BUILD (clang, libFuzzer)"
    CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DUPDATER_FUZZ=ON -DCMAKE_C_FLAGS="$SAN" -DCMAKE_CXX_FLAGS="$SAN" >/dev/null
fi
log "building the fuzz targets"
cmake --build "$BUILD" --target "${TARGETS[@]/#/fuzz_}" -- -j"$(nproc)"

# Inputs larger than these teach a target nothing new and only slow it down.
max_len() {
    case "$1" in
        package_loader) echo 65536 ;;
        config_block) echo 8192 ;;
        *) echo 4096 ;;
    esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for t in "${TARGETS[@]}"; do
    corpus="$BUILD/corpus/$t"
    findings="$BUILD/findings/$t"
    mkdir -p "$corpus" "$findings"
    dict=()
    [ -f "tests/fuzz/$t.dict" ] && dict=(-dict="tests/fuzz/$t.dict")
    log "fuzzing $t for ${SECONDS_EACH}s"
    # The outer timeout only guards against a fuzzer that stops answering.
    if ! timeout --kill-after=30 $((SECONDS_EACH + 120)) "$BUILD/tests/fuzz/fuzz_$t" \
        -max_total_time="$SECONDS_EACH" -max_len="$(max_len "$t")" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 "${dict[@]}" \
        -artifact_prefix="$findings/" "$corpus" "tests/fuzz/corpus/$t"; then
        failed+=("$t")
    fi
done
if [ ${#failed[@]} -gt 0 ]; then
    log "fuzzing found problems in: ${failed[*]} (inputs in $BUILD/findings/)"
    exit 1
fi
log "no findings"
