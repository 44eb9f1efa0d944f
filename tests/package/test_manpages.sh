#!/usr/bin/env bash
# The man pages render without a warning (man -l, groff -ww), and each documents every option that
# its program's --help-all lists. MANDIR holds the sources (NAME.1) or the installed, gzip-compressed
# pages (NAME.1.gz).
# Usage: test_manpages.sh MANDIR QB47LDX-CLI QB47LDX-DEVSIM
set -euo pipefail
mandir=$1 cli=$2 devsim=$3
fail=0
err() { echo "FAIL: $*" >&2; fail=1; }

page_file() { # NAME -> the page's file in MANDIR, plain or compressed
    if [ -f "$mandir/$1.1" ]; then echo "$mandir/$1.1"; elif [ -f "$mandir/$1.1.gz" ]; then echo "$mandir/$1.1.gz"; fi
}
for page in qb47ldx qb47ldx-cli qb47ldx-devsim; do
    src=$(page_file $page)
    [ -n "$src" ] || { err "$mandir/$page.1 missing"; continue; }
    if [[ $src == *.gz ]]; then
        # As Debian installs them: gzip -9n, no stored name or time stamp.
        gzip -t "$src" || err "$src: not valid gzip"
        kind=$(file -b "$src")
        [[ $kind == *"max compression"* ]] || err "$src: not compressed with -9: $kind"
        [[ $kind != *"was \""* && $kind != *"last modified"* ]] || err "$src: stores a name or time stamp: $kind"
    fi
    # man -l as a user reads it: preconv for the Japanese texts, groff with man-db's warnings.
    out=$(MANWIDTH=80 MAN_KEEP_FORMATTING=0 man --warnings=all -l "$src" 2>/tmp/qb47-man-$$.err | col -b) ||
        err "$page: man -l failed"
    if [ -s /tmp/qb47-man-$$.err ]; then err "$page: man warnings:"; cat /tmp/qb47-man-$$.err >&2; fi
    rm -f /tmp/qb47-man-$$.err
    warnings=$(zcat -f "$src" | preconv | groff -man -Tutf8 -ww -z 2>&1) || err "$page: groff failed"
    [ -z "$warnings" ] || err "$page: groff warnings: $warnings"
    for section in NAME SYNOPSIS DESCRIPTION "SEE ALSO"; do
        grep -q "^$section" <<<"$out" || err "$page: no $section section"
    done
    grep -qE "^ *$page +- " <<<"$out" || err "$page: NAME does not name $page"
    # The settings-file rule is stated where the programs read it.
    if [ "$page" != qb47ldx-devsim ]; then
        tr -s ' \t\n' ' ' <<<"$out" | grep -q "configuration folder" || err "$page: the settings location is not stated"
    fi
done

# Every option of --help-all, in the page's own source (as \-\-name).
options_of() { "$1" --help-all | grep -oE '^ +(-[^ ,]+, )*--[a-z][a-z0-9-]*' | grep -oE -- '--[a-z][a-z0-9-]*$' | sort -u; }
for pair in "qb47ldx-cli:$cli" "qb47ldx-devsim:$devsim"; do
    page=${pair%%:*} program=${pair#*:}
    opts=$(options_of "$program")
    [ -n "$opts" ] || err "$page: no options from --help-all"
    for o in $opts; do
        zcat -f "$(page_file $page)" | grep -qF -- "$(sed 's/-/\\-/g' <<<"$o")" || err "$page: $o not documented"
    done
done

[ $fail -eq 0 ] && echo "man pages: ok"
exit $fail
