#!/usr/bin/env bash
# Valgrind memcheck over whole sessions with the real sockets: qb47ldx-cli doing a version-up against the
# simulator, then the soak test's session controller for a few sessions. Fails on any memory error or
# definite/indirect leak.
#   scripts/memcheck.sh            uses the default build (build/); BUILD=<dir> picks another plain build
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD:-build}"
if [ "$build" = build ]; then
    scripts/deps.sh
    cmake --preset default >/dev/null
fi
cmake --build "$build" --target qb47ldx-cli qb47ldx-devsim test_soak

work="$(mktemp -d)"
sim_pid=""
cleanup() {
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

cli="$(realpath "$(find "$build/src" -name qb47ldx-cli -type f | head -1)")"
sim="$build/sim/qb47ldx-devsim"
head -c 70000 /dev/urandom >"$work/FILE3.A02"
head -c 5000 /dev/urandom >"$work/FILE2.A01"
printf '[SYSTEM]\nCHECK=QB47\nFILE2=FILE2.A01\nFILE3=FILE3.A02\nID=admin\n' >"$work/qb47ldx.Ini"

# The address field takes utility ports up to 32767: try a few there.
for _ in $(seq 20); do
    port=$((20000 + RANDOM % 12000))
    "$sim" --utility-port "$port" --load-port 0 --state "$work/device" >"$work/sim.out" 2>&1 &
    sim_pid=$!
    for _ in $(seq 50); do
        grep -q '^ready' "$work/sim.out" && break
        kill -0 "$sim_pid" 2>/dev/null || break
        sleep 0.1
    done
    if grep -q '^ready' "$work/sim.out"; then break; fi
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=""
done
[ -n "$sim_pid" ] || { echo "simulator did not start"; cat "$work/sim.out"; exit 1; }
load="$(sed -n 's/^ready utility=[0-9]* load=\([0-9]*\)$/\1/p' "$work/sim.out" | head -1)"

vg=(valgrind --error-exitcode=1 --leak-check=full --show-leak-kinds=definite,indirect
    --errors-for-leak-kinds=definite,indirect --num-callers=30 --suppressions="$PWD/scripts/valgrind.supp")

echo "== qb47ldx-cli versionup under memcheck"
(cd "$work" && QB47LDX_PASSWORD=password "${vg[@]}" --log-file="$work/cli.vg" \
    "$cli" versionup "127.0.0.1:$port" --load-port "$load" --settings qb47ldx.Ini)
grep -E "ERROR SUMMARY|definitely lost|indirectly lost|possibly lost|in use at exit" "$work/cli.vg"

echo "== session controller, 20 sessions with real sockets (test_soak) under memcheck"
QT_QPA_PLATFORM=offscreen QB47LDX_BUILD_DIR="$PWD/$build" QB47LDX_SOAK_SESSIONS=20 \
    "${vg[@]}" --log-file="$work/soak.vg" "$build/tests/e2e/test_soak" manySessions >"$work/soak.out" 2>&1 ||
    { cat "$work/soak.out"; cat "$work/soak.vg"; exit 1; }
grep -E "ERROR SUMMARY|definitely lost|indirectly lost|possibly lost|in use at exit" "$work/soak.vg"
echo "memcheck: clean"
