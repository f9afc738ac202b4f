#!/usr/bin/env bash
# korvane-cli.exe, the console twin of korvane.exe, as a user runs it from a console: through
# cmd.exe (a batch file that echoes %ERRORLEVEL% after it, as a scheduled task's script does),
# its output read as UTF-8 text and its exit status kept.
#
#   tests/wine/console.sh CASE BIN PREFIX
#
# CASE:
#   help   --headless --help prints the usage with the exit-status table, status 0; an unknown
#          task is refused with its message and status 2
#   runs   headless runs against the built-in simulated game in virtual time: one race
#          finishes (status 0, the game's ground truth one race, nothing held) with its Chinese
#          log lines readable; a blueprint the game does not know ends the run with status 5
# BIN: the folder with korvane-cli.exe and resources/. PREFIX: the Wine prefix (shared with
# tests/wine/e2e.sh, made on first use).
set -uo pipefail
if [ "$#" -ne 3 ]; then
    echo "usage: $0 help|runs BIN PREFIX" >&2
    exit 2
fi
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=tests/wine/e2e_lib.sh
. "$here/e2e_lib.sh"
on_own_x_server "$0" "$@"
case_name=$1
BIN=$(cd "$2" && pwd)
WINE_E2E_PREFIX=$3
e2e_prefix "$WINE_E2E_PREFIX" || fail "cannot create the Wine prefix $WINE_E2E_PREFIX"
export WINEPREFIX=$WINE_E2E_PREFIX
WORK=$(mktemp -d)
status_of_case=1
trap 'end_case "$status_of_case"' EXIT
wine=$(wine_cmd)
windows_path() { "$wine" winepath -w "$1" 2>/dev/null | tr -d '\r'; }

# The application folder as a user unpacks it.
APP="$WORK/Korvane"
mkdir -p "$APP"
cp "$BIN/korvane-cli.exe" "$APP/"
cp -r "$BIN/resources" "$APP/"
cat >"$APP/run.bat" <<'BAT'
@echo off
"%~dp0korvane-cli.exe" %*
echo exit status %ERRORLEVEL%
BAT
sed -i 's/$/\r/' "$APP/run.bat"
RUN_BAT=$(windows_path "$APP/run.bat")

# console NAME ARGS...: runs korvane-cli.exe ARGS through cmd.exe and the batch file; its
# output (standard output and error) goes to $WORK/NAME.log.
console() {
    local name=$1
    shift
    (cd "$APP" && "$wine" cmd /c "$RUN_BAT" "$@" >"$WORK/$name.log" 2>&1)
    # Wine's own status of cmd.exe is the batch file's last command (the echo): the status
    # a console user sees is the one the batch file printed.
    tr -d '\r' <"$WORK/$name.log" >"$WORK/$name.txt"
}
# expect_status NAME STATUS
expect_status() {
    grep -qx "exit status $2" "$WORK/$1.txt" ||
        fail "$1: expected exit status $2, cmd.exe saw: $(grep '^exit status' "$WORK/$1.txt")"
}
# expect_line NAME TEXT: a line of the output is TEXT (after a log line's time stamp).
expect_line() {
    grep -qE -- "^(\[[0-9:]+\] )?$(sed 's/[][\.*^$()+?{}|]/\\&/g' <<<"$2")\$" "$WORK/$1.txt" ||
        fail "$1: no line \"$2\""
}
# expect_utf8 NAME: the output is valid UTF-8 (no code-page mangling on the way).
expect_utf8() {
    iconv -f UTF-8 -t UTF-8 "$WORK/$1.txt" >/dev/null 2>&1 || fail "$1: the output is not UTF-8"
}

case "$case_name" in
    help)
        console help --headless --help
        expect_status help 0
        expect_utf8 help
        expect_line help "Usage: korvane [--headless] [options]"
        expect_line help "  10  another Korvane runs in this application folder"
        console bad_task --headless --start nope
        expect_status bad_task 2
        expect_line bad_task "korvane: --start: unknown task 'nope' (use race, buy or cj)"
        ;;
    runs)
        printf '%s' '{"race_count": 1, "chk_1": false}' >"$APP/config.json"
        scenario=$(windows_path "$here/short_races.json")
        console race --headless --simulate="$scenario" --virtual-time --start race \
            --sim-report "$(windows_path "$WORK/truth.json")"
        expect_status race 0
        expect_utf8 race
        expect_line race "前置完成，开始循环跑图！"
        expect_line race "跑图 1/1: 找赛事起点..."
        expect_line race "!!! 任务已停止，所有物理按键状态已强制重置"
        report_is races_finished 1 || fail "race: races finished $(report_field races_finished), expected 1"
        report_is keys_held '[]' || fail "race: keys still held: $(report_field keys_held)"
        report_is mouse_left_down false || fail "race: the left mouse button is still down"

        # The game knows no blueprint of the settings: the run ends with status 5.
        printf '%s' '{"seed": 7, "valid_codes": ["123456789"], "drive_time": 6}' >"$WORK/codes.json"
        console bad_code --headless --simulate="$(windows_path "$WORK/codes.json")" \
            --virtual-time --start race
        expect_status bad_code 5
        expect_line bad_code "[WARN] 该蓝图已失效"
        ;;
    *)
        fail "unknown case $case_name"
        ;;
esac
status_of_case=0
echo "PASS: $case_name"
