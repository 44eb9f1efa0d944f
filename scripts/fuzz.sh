#!/usr/bin/env bash
# Runs each libFuzzer target for a bounded time under ASan + UBSan (the `fuzz` preset, clang).
#   scripts/fuzz.sh [SECONDS per target, default 60] [TARGET...]   e.g. scripts/fuzz.sh 600 session
# Targets: dns_reply device_record login load_challenge settings address session.
# Each run starts from the committed seeds in fuzz/corpus/<target> (read, never changed) and keeps what it
# learns in build-fuzz/fuzz-work/<target>. A finding (crash, failed check, leak, time-out) is written to
# build-fuzz/fuzz-findings/<target>/ and fails the script; fix it and copy the input into fuzz/corpus/<target>
# so it replays as a test from then on. FUZZ_FLAGS adds libFuzzer options (e.g. FUZZ_FLAGS=-runs=10000000).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=(dns_reply device_record login load_challenge settings address session)
fi

scripts/deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzzers

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp}"
status=0
for t in "${targets[@]}"; do
    work="build-fuzz/fuzz-work/$t"
    findings="build-fuzz/fuzz-findings/$t"
    mkdir -p "$work" "$findings"
    echo "== fuzz_$t for ${seconds}s"
    if ! "build-fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
        -print_final_stats=1 -artifact_prefix="$findings/" ${FUZZ_FLAGS:-} "$work" "fuzz/corpus/$t" \
        2>"build-fuzz/fuzz-$t.log"; then
        echo "fuzz_$t: finding in $findings (log: build-fuzz/fuzz-$t.log)"
        grep -E "ERROR|SUMMARY|check failed" "build-fuzz/fuzz-$t.log" | head -5 || true
        status=1
    fi
    grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb)|cov:" "build-fuzz/fuzz-$t.log" | tail -3 || true
done
exit $status
