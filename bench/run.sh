#!/usr/bin/env bash
# Transfer benchmark: builds the loader, the simulator and the benchmark programs, then measures them
# side by side on loopback and prints the table. Options go to bench/bench.py (--help lists them).
# `bench/run.sh fleet`: a minimal fleet client (bench_fleet_floor) against qb47ldx-cli, each over the same
# simulated fleets; one run of 10,000 devices with qb47ldx-cli alone; then one device alone and fleets of
# 16, 128 and 1,000 devices that answer each frame 1 or 10 ms late.
# QB47LDX_BENCH_BUILD names the build directory [build-bench beside the sources].
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QB47LDX_BENCH_BUILD:-$root/build-bench}"

"$root/scripts/deps.sh" >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQB_WERROR=ON -DQB_BUILD_BENCH=ON \
    >/dev/null
targets=(qb47ldx-cli qb47ldx-devsim bench_spawn_measured)
# The fleet benchmark needs neither the window nor the single-device floor client.
if [[ "${1:-}" == fleet ]]; then
    targets+=(bench_fleet_floor)
    # Thousands of devices: each holds descriptors in the loader and in the simulators. Root may raise the
    # hard limit too; anyone may raise the soft one to the hard one.
    ulimit -Hn 65536 2>/dev/null || true
    ulimit -n "$(ulimit -Hn)"
else
    targets+=(bench_floor_client bench_window_session)
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >&2
exec python3 "$root/bench/bench.py" --build "$build" "$@"
