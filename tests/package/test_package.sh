#!/usr/bin/env bash
# Builds the Debian package from the build tree into a temporary folder (never into the source or build
# tree), checks its dependencies and contents, unpacks it into a temporary root and runs the unpacked
# programs and checks the unpacked man pages; lintian, when installed, must report no error; then the
# settings-file rule of the installed CLI, as root and as another user.
# Usage: test_package.sh BUILD-DIR
set -uo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
fail=0
err() { echo "FAIL: $*" >&2; fail=1; }

work=$(mktemp -d /tmp/qb47-package-XXXXXX)
trap 'rm -rf "$work"' EXIT

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack" >&2
    exit 1
fi
debs=("$work"/pkg/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: expected one .deb, got: ${debs[*]}" >&2; exit 1; }
deb=${debs[0]}

# Dependencies: the Qt libraries the programs link (from dpkg-shlibdeps) and what the window loads by name.
depends=$(dpkg-deb -f "$deb" Depends)
for p in libc6 libqt6core6 libqt6gui6 libqt6widgets6 libqt6network6 qt6-qpa-plugins fonts-ipafont-gothic \
    qt6-translations-l10n; do
    grep -qE "(^|, )$p( |,|$)" <<<"$depends" || err "Depends lacks $p: $depends"
done
[ "$(dpkg-deb -f "$deb" Package)" = qb47ldx ] || err "package name"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || err "architecture"
# Description: a summary, then lines that each start with one space (" ." between paragraphs), no ";"
# from a CMake list, short enough for apt show.
description=$(dpkg-deb -f "$deb" Description)
[ "$(wc -l <<<"$description")" -ge 2 ] || err "Description has no long description"
bad=$(tail -n +2 <<<"$description" | grep -vE '^ (\.|[^ ;.].*)$')
[ -z "$bad" ] || err "Description lines not in Debian's form: $bad"
long=$(awk 'length > 80' <<<"$description")
[ -z "$long" ] || err "Description lines over 80 characters: $long"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/qb47ldx ./usr/bin/qb47ldx-cli ./usr/bin/qb47ldx-devsim \
    ./usr/share/man/man1/qb47ldx.1.gz ./usr/share/man/man1/qb47ldx-cli.1.gz ./usr/share/man/man1/qb47ldx-devsim.1.gz \
    ./usr/share/doc/qb47ldx/README.md ./usr/share/doc/qb47ldx/copyright ./usr/share/doc/qb47ldx/changelog.gz \
    ./usr/share/bash-completion/completions/qb47ldx-cli ./usr/share/applications/qb47ldx.desktop \
    ./usr/share/icons/hicolor/scalable/apps/qb47ldx.svg ./usr/share/qb47ldx/ansible/library/qb47ldx.py \
    ./usr/share/qb47ldx/ansible/versionup.yml ./usr/share/doc/qb47ldx/json.md; do
    grep -qxF "$f" <<<"$contents" || err "$f not in the package"
done
# Nothing of the build: no tests, no libraries, no build paths.
extra=$(grep -E '^\./usr/bin/' <<<"$contents" | grep -vxE '\./usr/bin/(qb47ldx|qb47ldx-cli|qb47ldx-devsim)?/?')
[ -z "$extra" ] || err "unexpected programs: $extra"

root="$work/root"
dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x" >&2; exit 1; }
out=$("$root/usr/bin/qb47ldx-cli" --version) || err "unpacked qb47ldx-cli --version failed"
[ "$out" = "qb47ldx-cli 1.0" ] || err "unpacked qb47ldx-cli --version: $out"
out=$("$root/usr/bin/qb47ldx-devsim" --version) || err "unpacked qb47ldx-devsim --version failed"
[ "$out" = "qb47ldx-devsim 1.0" ] || err "unpacked qb47ldx-devsim --version: $out"
file -L "$root/usr/bin/qb47ldx-cli" | grep -q "stripped" && ! file -L "$root/usr/bin/qb47ldx-cli" | grep -q "not stripped" ||
    err "qb47ldx-cli is not stripped"
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$root/usr/share/applications/qb47ldx.desktop" || err "desktop entry"
fi
# The installed man pages as man reads them, against the installed programs' options.
bash "$here/test_manpages.sh" "$root/usr/share/man/man1" "$root/usr/bin/qb47ldx-cli" "$root/usr/bin/qb47ldx-devsim" ||
    err "installed man pages"
# The changelog names the version the package has; the copyright file is machine-readable.
doc="$root/usr/share/doc/qb47ldx"
if command -v dpkg-parsechangelog >/dev/null; then
    v=$(zcat "$doc/changelog.gz" | dpkg-parsechangelog -l - -S Version 2>&1)
    [ "$v" = "$(dpkg-deb -f "$deb" Version)" ] || err "changelog version '$v', package $(dpkg-deb -f "$deb" Version)"
fi
head -1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    err "copyright: no DEP-5 Format line"
grep -qx 'Files: \*' "$doc/copyright" || err "copyright: no 'Files: *' paragraph"
if command -v lintian >/dev/null; then
    # Errors fail; warnings are printed for the log. (lintian's "running as root" note goes to stderr.)
    tags=$(cd "$work" && lintian --no-tag-display-limit "$deb" 2>/dev/null)
    errors=$(grep '^E:' <<<"$tags")
    [ -z "$errors" ] || err "lintian errors:"$'\n'"$errors"
    grep '^W:' <<<"$tags" >&2
else
    echo "lintian: skipped (not installed)"
fi

# The settings file of the installed CLI, whoever runs it. Its error on an unreadable file names the file
# it chose.
settings_used() { # USER HOME [VAR=VALUE...] -> the path in the CLI's complaint
    local msg who=$1 home=$2
    shift 2
    msg=$(cd "$work" && setpriv --reuid="$who" --regid="$(id -g "$who")" --clear-groups \
        env -i HOME="$home" PATH=/usr/bin:/bin QB47LDX_PASSWORD=x "$@" "$root/usr/bin/qb47ldx-cli" info 127.0.0.1:1 --connect-timeout 2 2>&1)
    sed -nE 's/^qb47ldx-cli: settings file ([^:]*): .*/\1/p' <<<"$msg"
}
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null && id nobody >/dev/null 2>&1; then
    chmod 755 "$work"
    home="$work/home"
    mkdir -p "$home/.config/qb47ldx"
    mkdir "$home/.config/qb47ldx/qb47ldx.Ini" # unreadable as a file, for root too, so the CLI names it
    chown -R nobody "$home"
    for who in nobody root; do
        got=$(settings_used $who "$home")
        [ "$got" = "$home/.config/qb47ldx/qb47ldx.Ini" ] || err "$who: settings '$got', not the user's"
        got=$(settings_used $who "$home" XDG_CONFIG_HOME="$home/xdg")
        [ -z "$got" ] || err "$who with XDG_CONFIG_HOME: settings '$got'"
    done
    # A file beside the installed program is never used, even in a folder the user can write.
    mkdir "$root/usr/bin/qb47ldx.Ini"
    chown nobody "$root/usr/bin"
    for who in nobody root; do
        got=$(settings_used $who "$home")
        [ "$got" = "$home/.config/qb47ldx/qb47ldx.Ini" ] || err "$who, file beside the program: settings '$got'"
    done
    rmdir "$root/usr/bin/qb47ldx.Ini"
    # The system-wide file while the user has none; starting makes nothing in the user's folder.
    mkdir -p "$work/etc/qb47ldx.Ini" "$work/home2" && chown nobody "$work/home2"
    got=$(settings_used nobody "$work/home2" QB47LDX_SYSTEM_SETTINGS_DIR="$work/etc")
    [ "$got" = "$work/etc/qb47ldx.Ini" ] || err "system-wide file: settings '$got'"
    [ ! -e "$work/home2/.config" ] || err "the CLI made the user's configuration folder"
else
    echo "settings location as another user: skipped (needs root and setpriv)"
fi

[ $fail -eq 0 ] && echo "package: ok ($(basename "$deb"))"
exit $fail
