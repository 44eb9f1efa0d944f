#!/usr/bin/env bash
# Formats every C++ file of the repository with its .clang-format.
#   scripts/format.sh          rewrites the files in place
#   scripts/format.sh --check  changes nothing; fails and names the files that have drifted (CI)
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = --check ]; then
    drifted=()
    for f in "${files[@]}"; do
        clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || drifted+=("$f")
    done
    if [ ${#drifted[@]} -gt 0 ]; then
        echo "Not formatted with .clang-format (run scripts/format.sh):" >&2
        printf '  %s\n' "${drifted[@]}" >&2
        exit 1
    fi
    exit 0
fi
clang-format -i "${files[@]}"
