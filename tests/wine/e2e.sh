#!/usr/bin/env bash
# End to end under Wine: korvane.exe --headless --start race on its Win32 backend plays the
# simulated game's window program (forzahorizon6.exe window) in real time; the game's ground
# truth decides.
#
#   tests/wine/e2e.sh CASE BIN PREFIX
#
# CASE: three_races | f8_stop | window_closed, or prefix (make PREFIX afresh). BIN: the folder with korvane.exe,
# forzahorizon6.exe and resources/. PREFIX: the Wine prefix for these cases (made on first
# use). Runs under its own X server (xvfb-run).
set -uo pipefail
if [ "$#" -ne 3 ]; then
    echo "usage: $0 three_races|f8_stop|window_closed|prefix BIN PREFIX" >&2
    exit 2
fi
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=tests/wine/e2e_lib.sh
. "$here/e2e_lib.sh"
on_own_x_server "$0" "$@"
case_name=$1
BIN=$(cd "$2" && pwd)
WINE_E2E_PREFIX=$3
if [ "$case_name" = prefix ]; then
    rm -rf "$WINE_E2E_PREFIX"
    e2e_prefix "$WINE_E2E_PREFIX" || fail "cannot create the Wine prefix $WINE_E2E_PREFIX"
    echo "PASS: prefix $WINE_E2E_PREFIX"
    exit 0
fi
e2e_prefix "$WINE_E2E_PREFIX" || fail "cannot create the Wine prefix $WINE_E2E_PREFIX"
export WINEPREFIX=$WINE_E2E_PREFIX
WORK=$(mktemp -d)
SIM_PID=
KORVANE_PID=
status_of_case=1
finish() {
    [ "$status_of_case" -eq 0 ] || show_logs
    for pid in $KORVANE_PID $SIM_PID; do
        kill "$pid" 2>/dev/null || true
    done
    # Everything of this prefix ends with the case (the prefix's desktop belongs to this
    # X server).
    "$(wineserver_cmd)" -k 2>/dev/null || true
    "$(wineserver_cmd)" -w 2>/dev/null || true
    rm -rf "$WORK"
}
trap finish EXIT

three_races_settings='{"race_count": 3, "chk_1": false, "race_timeout": 60}'
stop_line='!!! 任务已停止，所有物理按键状态已强制重置'

start_game "$here/short_races.json"
start_korvane "$three_races_settings"

case "$case_name" in
    three_races)
        wait_exit "$KORVANE_PID" 900 "korvane.exe"
        [ "$EXIT_STATUS" -eq 0 ] || fail "korvane.exe exit status $EXIT_STATUS, expected 0"
        report_is races_finished 3 || fail "races finished: $(report_field races_finished), expected 3"
        expect_nothing_held
        expect_log_line "$stop_line"
        "$(wine_cmd)" "$BIN/forzahorizon6.exe" close-window || fail "no game window to close"
        wait_exit "$SIM_PID" 60 "the game"
        report_is game_running false || fail "the game still runs after its window closed"
        ;;
    f8_stop)
        wait_until 600 report_is screen '"driving"' || fail "the race never started driving"
        "$(wine_cmd)" "$BIN/forzahorizon6.exe" send-key f8 || fail "F8 could not be sent"
        wait_exit "$KORVANE_PID" 120 "korvane.exe after F8"
        [ "$EXIT_STATUS" -eq 0 ] || fail "korvane.exe exit status $EXIT_STATUS, expected 0"
        expect_log_line "$stop_line"
        expect_nothing_held
        finished=$(report_field races_finished)
        [ "$finished" -lt 3 ] || fail "the run was not stopped mid-race: $finished races finished"
        ;;
    window_closed)
        wait_until 600 report_is screen '"driving"' || fail "the race never started driving"
        "$(wine_cmd)" "$BIN/forzahorizon6.exe" close-window || fail "no game window to close"
        wait_exit "$SIM_PID" 60 "the game"
        report_is game_running false || fail "the game still runs after its window closed"
        expect_nothing_held
        # The next grab finds the window gone: the keys go up, the recovery finds no game
        # and the run ends without relaunching it (exit status 9: the game closed).
        wait_exit "$KORVANE_PID" 120 "korvane.exe after the game closed"
        [ "$EXIT_STATUS" -eq 9 ] || fail "korvane.exe exit status $EXIT_STATUS, expected 9"
        expect_log_line "未发现 forzahorizon6.exe 进程！(请确保游戏已运行)"
        expect_log_line "未开启自动重启，任务结束。"
        expect_log_line "致命错误：连退回菜单/重启也失败了，彻底停止。"
        expect_log_line "$stop_line"
        ;;
    *)
        fail "unknown case $case_name"
        ;;
esac
status_of_case=0
echo "PASS: $case_name (races finished: $(report_field races_finished))"
