#!/usr/bin/env bash
# The bash completion of qb47ldx-cli: registered for the program, completes commands, options (those
# of the command at hand, and every option the program lists) and file names where a file is taken.
# Usage: test_completion.sh COMPLETION-SCRIPT QB47LDX-CLI
set -uo pipefail
script=$1 cli=$2
fail=0
err() { echo "FAIL: $*" >&2; fail=1; }

# shellcheck source=/dev/null
source "$script" || { echo "FAIL: $script does not load" >&2; exit 1; }
spec=$(complete -p qb47ldx-cli 2>/dev/null) || { echo "FAIL: nothing registered for qb47ldx-cli" >&2; exit 1; }
func=$(sed -nE 's/.*-F ([^ ]+).*/\1/p' <<<"$spec")
[ -n "$func" ] || { echo "FAIL: no completion function in: $spec" >&2; exit 1; }

# Completes the line "qb47ldx-cli WORD..." with the cursor in the last word; prints the candidates
# sorted, one per line.
candidates() {
    COMP_WORDS=(qb47ldx-cli "$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$func" qb47ldx-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
    printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort
}

# expect NAME "WORDS" "candidates that must be there" "candidates that must not"
expect() {
    local name=$1 words=$2 want=$3 not=${4:-}
    local got
    # shellcheck disable=SC2086
    got=$(set -f; candidates $words)
    [ "${words: -1}" = " " ] && got=$(set -f; candidates $words "")
    for w in $want; do grep -qxF -- "$w" <<<"$got" || err "$name: '$w' not offered for '$words' (got: $(echo $got))"; done
    for w in $not; do grep -qxF -- "$w" <<<"$got" && err "$name: '$w' offered for '$words'"; done
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
touch FILE2.A01 FILE3.A02 fleet.txt site.Ini

expect "commands" " " "info versionup load activate reset help"
expect "command prefix" "ver" "versionup" "info load"
expect "command after an option" "--json ve" "versionup"
expect "command after an option's value" "--settings site.Ini " "info versionup load activate reset" "site.Ini"
expect "option of versionup" "versionup --dr" "--dry-run"
expect "no --dry-run for info" "info --" "--json --hosts --settings" "--dry-run --erase-timeout"
expect "load takes --erase-timeout" "load --er" "--erase-timeout"
expect "settings file" "info --settings si" "site.Ini" "info"
expect "hosts file" "versionup --hosts fl" "fleet.txt"
expect "hosts file after =" "versionup --hosts = fl" "fleet.txt"
expect "image for load" "load 192.168.10.1 FILE" "FILE2.A01 FILE3.A02"
expect "area for activate" "activate 192.168.10.1 " "1 2"
expect "help COMMAND" "help lo" "load"
expect "history command" "hist" "history"
expect "options of history" "history --" "--json --history" "--settings --hosts --retries --no-history"
expect "history file" "history --history fl" "fleet.txt"
expect "failed-hosts file" "versionup --failed-hosts fl" "fleet.txt"
expect "skip-current for load" "load --sk" "--skip-current"
expect "no skip-current for reset" "reset --" "--retries --history" "--skip-current"
expect "no history for info" "info --" "--retries" "--history --no-history"
expect "brief for info" "info --br" "--brief"
expect "no brief for versionup" "versionup --" "--quiet --expect-sha256" "--brief"
expect "no expect-sha256 for reset" "reset --" "--quiet" "--expect-sha256 --brief"
expect "image key for versionup" "versionup --expect-sha256 " "FILE2= FILE3="
expect "standard input as hosts" "info --hosts " "-"
expect "help help" "help he" "help"
expect "no value offered for --parallel" "versionup --parallel " "" "info versionup FILE2.A01"

# Every option the program lists is completed (with the commands that take them).
all=$( (candidates versionup --; candidates load --; candidates info --) | sort -u)
listed=$("$cli" --help-all) || err "$cli --help-all failed"
[ -n "$listed" ] || err "$cli --help-all printed nothing"
for o in $(echo "$listed" | grep -oE '^ +(-[^ ,]+, )*--[a-z][a-z0-9-]*' | grep -oE -- '--[a-z][a-z0-9-]*$' | sort -u); do
    grep -qxF -- "$o" <<<"$all" || err "option $o of qb47ldx-cli is not completed"
done

[ $fail -eq 0 ] && echo "completion: ok"
exit $fail
