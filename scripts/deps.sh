#!/usr/bin/env bash
# Installs what building, testing and running need, from Debian 12's own packages. Safe to run again:
# it does nothing when everything is already there.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config git
    qt6-base-dev qt6-base-dev-tools libgl-dev libxkbcommon-dev libssl-dev
    fonts-ipafont-gothic qt6-translations-l10n
    clang-14 libclang-rt-14-dev clang-format
    dnsmasq-base iproute2 procps
    xvfb xauth
    valgrind python3
    dpkg-dev file man-db groff-base desktop-file-utils ansible-core lintian
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi
echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
