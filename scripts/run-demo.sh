#!/usr/bin/env bash
# Builds the loader and opens its window.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
exec build/src/ui/qb47ldx
