#!/usr/bin/env bash
# Frame-delay precision of qb47ldx-devsim: one device and fleets of up to 1,000 devices in one process,
# each answering every frame after --frame-delay. Builds what it needs, then runs bench_sim_delay per row.
# QB47LDX_BENCH_BUILD names the build directory [build-bench beside the sources].
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QB47LDX_BENCH_BUILD:-$root/build-bench}"

"$root/scripts/deps.sh" >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQB_WERROR=ON -DQB_BUILD_BENCH=ON \
    >/dev/null
cmake --build "$build" -j "$(nproc)" --target qb47ldx-devsim bench_sim_delay >&2

# devices, delay (ms), frames per device
rows=("1 1 2000" "1 10 300" "16 1 500" "128 10 100" "1000 100 20" "1000 10 50")
for row in "${rows[@]}"; do
    read -r devices delay frames <<<"$row"
    "$build/bench/bench_sim_delay" "$build/sim/qb47ldx-devsim" --devices "$devices" --delay "$delay" \
        --frames "$frames"
    echo
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"
