#!/usr/bin/env bash
# Builds the loader and runs a whole version-up against the built-in device simulator on 127.0.0.1.
# With a display the window opens (press 接続, then 転送開始); without one the command-line loader
# does the same version-up and prints its progress.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default

demo=$root/build/demo
utility_port=${QB47LDX_DEMO_UTILITY_PORT:-19000}
load_port=${QB47LDX_DEMO_LOAD_PORT:-19100}
rm -rf "$demo"
mkdir -p "$demo"

# Two example images. The first line tells the simulated device the version texts of what it stores.
make_image() { # name, size in KiB
    { printf 'QB47VER:QB47 V2.00|2026.12.01\n'; head -c "$(($2 * 1024))" /dev/urandom; } >"$demo/$1"
}
make_image FILE2.A01 2048
make_image FILE3.A02 2048

# The window reads the settings file beside its program, so the demo runs its own copy of it.
cp build/src/ui/qb47ldx "$demo/qb47ldx"
cat >"$demo/qb47ldx.Ini" <<INI
[SYSTEM]
IP=127.0.0.1:$utility_port
PORT=$load_port
ID=admin
PASS=password
CHECK=QB47
FILE2=$demo/FILE2.A01
FILE3=$demo/FILE3.A02
F1MEMO=QB47 V2.00 2026.12.01
F2MEMO=QB47 V2.00 2026.12.01
INI

build/sim/qb47ldx-devsim --utility-port "$utility_port" --load-port "$load_port" \
    --state "$demo/device" --log "$demo/device.log" >"$demo/devsim.out" 2>&1 &
sim=$!
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null || true' EXIT
# The loader starts only once the simulator says it serves: a port taken by another program ends the
# simulator at once, and the demo must say so rather than let the loader time out against it.
ready=""
for _ in $(seq 100); do
    if grep -q '^ready ' "$demo/devsim.out" 2>/dev/null; then ready=yes; break; fi
    kill -0 "$sim" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$ready" ]; then
    echo "The device simulator did not start on 127.0.0.1 ports $utility_port and $load_port:" >&2
    sed 's/^/    /' "$demo/devsim.out" >&2
    echo "Is another program on those ports? Choose others with QB47LDX_DEMO_UTILITY_PORT and" \
        "QB47LDX_DEMO_LOAD_PORT (utility port at most 32767)." >&2
    exit 1
fi
echo "Device simulator on 127.0.0.1: utility port $utility_port, load port $load_port (user admin, password password)"

cd "$demo"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "Window: press 接続, then 転送開始."
    ./qb47ldx
else
    echo "No display: the command-line loader runs the version-up, then checks the device after its reset."
    QB47LDX_PASSWORD=password "$root/build/src/ui/qb47ldx-cli" versionup "127.0.0.1:$utility_port" \
        --settings "$demo/qb47ldx.Ini" --verify --no-history
fi
