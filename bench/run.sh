#!/usr/bin/env bash
# Transfer benchmark: builds the loader, the simulator and the benchmark programs, then measures them
# side by side on loopback and prints the table. Options go to bench/bench.py (--help lists them).
# `bench/run.sh fleet`: one device alone and fleets of 16, 128 and 1,000 devices that answer each frame
# 1 or 10 ms late.
# QB47LDX_BENCH_BUILD names the build directory [build-bench beside the sources].
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QB47LDX_BENCH_BUILD:-$root/build-bench}"

"$root/scripts/deps.sh" >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQB_WERROR=ON -DQB_BUILD_BENCH=ON \
    >/dev/null
targets=(qb47ldx-cli qb47ldx-devsim bench_spawn_measured)
# The fleet benchmark needs neither the window nor the floor client.
[[ "${1:-}" == fleet ]] || targets+=(bench_floor_client bench_window_session)
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >&2
exec python3 "$root/bench/bench.py" --build "$build" "$@"
