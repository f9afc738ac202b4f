#!/usr/bin/env bash
# The CPU share of korvane.exe while it drives races under Wine: korvane.exe --headless
# --start race on its Win32 backend against the simulated game's window program, in real
# time, under its own X server. CPU time is read from /proc (user + system time of the
# korvane.exe process, every thread) at the moments the game's ground truth changes; the
# share is CPU seconds per wall-clock second, in percent of one core.
#
#   bench/wine_race_cpu.sh BIN [RACES]      (default: 2 races)
#
# BIN: the folder with korvane.exe, forzahorizon6.exe and resources/ (build/windows/bin).
# Prints the share over the whole run, over the drives alone (throttle held, the finish
# polled every second) and the game's own share for comparison.
set -uo pipefail
if [ "$#" -lt 1 ]; then
    echo "usage: $0 BIN [RACES]" >&2
    exit 2
fi
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ -z "${KORVANE_E2E_DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 2048x1280x24" env KORVANE_E2E_DISPLAY=1 "$0" "$@"
fi
BIN=$(cd "$1" && pwd)
races=${2:-2}
# shellcheck source=tests/wine/e2e_lib.sh
. "$here/tests/wine/e2e_lib.sh"

WINE_E2E_PREFIX=${WINE_E2E_PREFIX:-$(mktemp -d)/prefix}
e2e_prefix "$WINE_E2E_PREFIX" || fail "cannot create the Wine prefix"
export WINEPREFIX=$WINE_E2E_PREFIX
WORK=$(mktemp -d)
SIM_PID=
KORVANE_PID=
finish() {
    for pid in $KORVANE_PID $SIM_PID; do
        kill "$pid" 2>/dev/null || true
    done
    "$(wineserver_cmd)" -k 2>/dev/null || true
    rm -rf "$WORK"
}
trap finish EXIT

ticks=$(getconf CLK_TCK)
# CPU seconds (user + system) of a process so far; empty once it is gone.
cpu_seconds() {
    awk -v t="$ticks" '{ sub(/^.*\) /, ""); printf "%.3f\n", ($12 + $13) / t }' \
        "/proc/$1/stat" 2>/dev/null
}
now() { date +%s.%N; }

scenario="$WORK/scenario.json"
# Drives of 30 s, the game's default length, so that the drive dominates a race.
sed 's/"drive_time": 6/"drive_time": 30/' "$here/tests/wine/short_races.json" >"$scenario"
start_game "$scenario"
start_korvane "{\"race_count\": $races, \"chk_1\": false}"
run_start=$(now)
run_cpu0=0

drive_wall=0
drive_cpu=0
drive_sim_cpu=0
in_drive=0
last_cpu=0
while kill -0 "$KORVANE_PID" 2>/dev/null; do
    cpu=$(cpu_seconds "$KORVANE_PID")
    [ -n "$cpu" ] && last_cpu=$cpu
    screen=$(report_field screen)
    if [ "$in_drive" -eq 0 ] && [ "$screen" = '"driving"' ]; then
        in_drive=1
        d_start=$(now)
        d_cpu=$last_cpu
        d_sim=$(cpu_seconds "$SIM_PID")
    elif [ "$in_drive" -eq 1 ] && [ "$screen" != '"driving"' ]; then
        in_drive=0
        t=$(now)
        sim_now=$(cpu_seconds "$SIM_PID")
        drive_wall=$(echo "$drive_wall + $t - $d_start" | bc -l)
        drive_cpu=$(echo "$drive_cpu + $last_cpu - $d_cpu" | bc -l)
        drive_sim_cpu=$(echo "$drive_sim_cpu + $sim_now - $d_sim" | bc -l)
    fi
    sleep 0.2
done
run_wall=$(echo "$(now) - $run_start" | bc -l)
wait "$KORVANE_PID"
status=$?
finished=$(report_field races_finished)
printf 'races finished: %s (korvane.exe exit status %s)\n' "$finished" "$status"
printf 'whole run: %.1f s wall, %.2f s CPU: %.1f %% of one core\n' "$run_wall" "$last_cpu" \
    "$(echo "100 * ($last_cpu - $run_cpu0) / $run_wall" | bc -l)"
if [ "$(echo "$drive_wall > 0" | bc -l)" -eq 1 ]; then
    printf 'drives: %.1f s wall, %.2f s CPU: %.1f %% of one core (the game: %.1f %%)\n' \
        "$drive_wall" "$drive_cpu" "$(echo "100 * $drive_cpu / $drive_wall" | bc -l)" \
        "$(echo "100 * $drive_sim_cpu / $drive_wall" | bc -l)"
fi
