#!/usr/bin/env bash
# The packages of scripts/package as a user gets them, under Wine, each case in a Wine prefix
# made afresh for it (as a new machine).
#
#   tests/wine/package.sh CASE DIST VERSION
#
# CASE:
#   installer  DIST/Korvane-VERSION-win64-setup.exe /S installs; the installed
#              korvane-cli.exe --headless --help and korvane.exe --headless --help answer;
#              a start-up writes config.json; uninstall.exe /S removes the program, its
#              Start-menu entry and its registry entry and keeps config.json, images/, the
#              diagnostic reports in debug/ and history.db
#   portable   DIST/Korvane-VERSION-win64.zip unpacked into a folder whose path holds Chinese
#              characters and spaces: korvane-cli.exe sets that folder up (settings, the
#              reference images byte for byte), and korvane.exe opens its window there
set -uo pipefail
if [ "$#" -ne 3 ]; then
    echo "usage: $0 installer|portable DIST VERSION" >&2
    exit 2
fi
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=tests/wine/e2e_lib.sh
. "$here/e2e_lib.sh"
on_own_x_server "$0" "$@"
case_name=$1
DIST=$(cd "$2" && pwd)
VERSION=$3
WORK=$(mktemp -d)
export WINEPREFIX="$WORK/prefix"
KORVANE_PID=
status_of_case=1
finish() {
    [ -n "$KORVANE_PID" ] && kill "$KORVANE_PID" 2>/dev/null
    end_case "$status_of_case"
}
trap finish EXIT

e2e_prefix "$WINEPREFIX" || fail "cannot create a Wine prefix"
wine=$(wine_cmd)
unix_path() { "$wine" winepath -u "$1" 2>/dev/null | tr -d '\r'; }

# expect_help EXE: EXE --headless --help prints the usage.
expect_help() {
    "$wine" "$1" --headless --help >"$WORK/help.log" 2>&1 || fail "$1 --headless --help failed"
    grep -q -- '--headless' "$WORK/help.log" || fail "$1 printed no usage"
}

case "$case_name" in
    installer)
        setup="$DIST/Korvane-$VERSION-win64-setup.exe"
        [ -f "$setup" ] || fail "no installer $setup (scripts/package windows)"
        "$wine" "$setup" /S >"$WORK/setup.log" 2>&1 || fail "the silent installation failed"
        "$(wineserver_cmd)" -w
        # The prefix's own %LOCALAPPDATA% (its user is the Unix user, whoever runs this).
        local_appdata=$(unix_path "$("$wine" cmd /c echo %LOCALAPPDATA% | tr -d '\r')")
        [ -d "$local_appdata" ] || fail "no %LOCALAPPDATA% folder in the prefix ($local_appdata)"
        dir="$local_appdata/Programs/Korvane"
        for f in korvane.exe korvane-cli.exe 使用说明.txt uninstall.exe resources/images/1080p/start.png \
            models/fh6_car_select_yolo.onnx LICENSES/qt6-base.txt; do
            [ -e "$dir/$f" ] || fail "not installed: $dir/$f"
        done
        menu=$(find "$WINEPREFIX/drive_c" -path '*Start Menu/Programs/Korvane/Korvane.lnk' | head -n1)
        [ -n "$menu" ] || fail "no Start-menu entry"
        "$wine" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvane' \
            >/dev/null 2>&1 || fail "no entry in the installed programs"
        expect_help "$dir/korvane-cli.exe"
        expect_help "$dir/korvane.exe"
        # The start-up alone: the installed folder is the application folder.
        "$wine" "$dir/korvane-cli.exe" --headless >"$WORK/startup.log" 2>&1 || fail "the start-up failed"
        [ -f "$dir/config.json" ] || fail "no config.json after the start-up"
        cp "$dir/config.json" "$WORK/config.before"
        [ -f "$dir/images/1080p/start.png" ] || fail "no reference images copied"
        # A diagnostic report and the run history, as runs leave them.
        mkdir -p "$dir/debug/diagnostics/run-1"
        printf 'report\r\n' >"$dir/debug/diagnostics/run-1/report.txt"
        printf 'SQLite format 3\0' >"$dir/history.db"

        # The uninstaller runs from a copy of itself in the temporary folder (so it can
        # delete itself) and returns at once: the Wine server ends once that copy has.
        "$wine" "$dir/uninstall.exe" /S >"$WORK/uninstall.log" 2>&1 ||
            fail "the silent uninstallation failed"
        "$(wineserver_cmd)" -w
        for f in korvane.exe korvane-cli.exe uninstall.exe resources models/fh6_car_select_yolo.onnx; do
            [ ! -e "$dir/$f" ] || fail "left behind by the uninstaller: $f"
        done
        cmp -s "$dir/config.json" "$WORK/config.before" || fail "config.json was not kept as it was"
        [ -f "$dir/images/1080p/start.png" ] || fail "the reference images were not kept"
        [ -f "$dir/debug/diagnostics/run-1/report.txt" ] || fail "the diagnostic reports were not kept"
        [ -f "$dir/history.db" ] || fail "the run history was not kept"
        [ ! -e "$menu" ] || fail "the Start-menu entry is still there"
        ! "$wine" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvane' \
            >/dev/null 2>&1 || fail "the entry in the installed programs is still there"
        ;;
    portable)
        zip="$DIST/Korvane-$VERSION-win64.zip"
        [ -f "$zip" ] || fail "no zip $zip (scripts/package windows)"
        target="$WORK/我的 下载/Korvane 便携版"
        mkdir -p "$target"
        python3 -m zipfile -e "$zip" "$target" || fail "cannot unpack $zip"
        dir="$target/Korvane"
        expect_help "$dir/korvane-cli.exe"
        "$wine" "$dir/korvane-cli.exe" --headless >"$WORK/startup.log" 2>&1 || fail "the start-up failed"
        [ -f "$dir/config.json" ] || fail "no config.json in $dir"
        cmp -s "$dir/resources/images/1080p/start.png" "$dir/images/1080p/start.png" ||
            fail "the reference images were not copied byte for byte"
        # The window, from that folder.
        XPROBE="$WORK/xprobe"
        cc -O1 -o "$XPROBE" "$here/xprobe.c" -lX11 -lXtst || fail "cannot build xprobe"
        (cd "$dir" && exec "$wine" "$dir/korvane.exe" >"$WORK/window.log" 2>&1) &
        KORVANE_PID=$!
        wait_until 180 "$XPROBE" find "Korvane v$VERSION" >/dev/null || fail "no window from $dir"
        ;;
    *)
        fail "unknown case $case_name"
        ;;
esac
status_of_case=0
echo "PASS: $case_name"
