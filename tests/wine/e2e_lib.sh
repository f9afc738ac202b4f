# Shared by the end-to-end cases under Wine (tests/wine/e2e.sh) and the CPU benchmark
# (bench/wine_race_cpu.sh): korvane.exe on its Win32 backend against the simulated game's
# window program, both in one Wine prefix on one X display.
#
# Needs: BIN (the folder with korvane.exe, forzahorizon6.exe and resources/), WINE_E2E_PREFIX
# (a Wine prefix whose graphics driver is X11, see e2e_prefix), DISPLAY (an X server, e.g.
# from xvfb-run), WORK (a fresh folder for this case).

wine_cmd() {
    if command -v wine64 >/dev/null 2>&1; then
        echo wine64
    elif [ -x /usr/lib/wine/wine64 ]; then
        echo /usr/lib/wine/wine64
    else
        echo wine
    fi
}

wineserver_cmd() {
    if command -v wineserver >/dev/null 2>&1; then
        echo wineserver
    else
        echo /usr/lib/wine/wineserver
    fi
}

# on_own_x_server SCRIPT ARGS...: runs SCRIPT again under an X server of its own (xvfb-run);
# returns in that run.
on_own_x_server() {
    if [ -z "${KORVANE_E2E_DISPLAY:-}" ]; then
        exec xvfb-run -a -s "-screen 0 2048x1280x24" env KORVANE_E2E_DISPLAY=1 "$@"
    fi
}

export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

# A Wine prefix for windows that paint and a desktop that can be captured: the X11 driver
# (the null driver has no screen to capture). Created once; later calls reuse it.
e2e_prefix() {
    local prefix=$1
    if [ -f "$prefix/.korvane-e2e-ready" ]; then
        return 0
    fi
    rm -rf "$prefix"
    mkdir -p "$prefix"
    WINEPREFIX=$prefix "$(wine_cmd)" wineboot -i >/dev/null 2>&1 || return 1
    WINEPREFIX=$prefix "$(wine_cmd)" reg delete 'HKCU\Software\Wine\Drivers' /v Graphics /f \
        >/dev/null 2>&1 || true
    WINEPREFIX=$prefix "$(wineserver_cmd)" -w
    touch "$prefix/.korvane-e2e-ready"
}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# wait_until SECONDS COMMAND...: polls COMMAND every 0.2 s until it succeeds; false when
# SECONDS pass first.
wait_until() {
    local limit=$1
    shift
    local end=$((SECONDS + limit))
    while ! "$@"; do
        if [ "$SECONDS" -ge "$end" ]; then
            return 1
        fi
        sleep 0.2
    done
}

is_gone() {
    ! kill -0 "$1" 2>/dev/null
}

# JSON field of the game's report (nothing when the report is not there yet).
report_field() {
    python3 -c 'import json,sys
try:
    print(json.dumps(json.load(open(sys.argv[1]))[sys.argv[2]]))
except (OSError, ValueError, KeyError):
    pass' "$WORK/truth.json" "$1"
}

report_is() {
    [ "$(report_field "$1")" = "$2" ]
}

# Starts the game's window program; SIM_PID is its process. The game is up once its report
# is written.
start_game() {
    local scenario=$1
    (cd "$WORK" && exec "$(wine_cmd)" "$BIN/forzahorizon6.exe" window --scenario "Z:$scenario" \
        --report "Z:$WORK/truth.json" >"$WORK/game.log" 2>&1) &
    SIM_PID=$!
    wait_until 120 test -s "$WORK/truth.json" || fail "the game's window program did not start: $(cat "$WORK/game.log")"
}

# Writes the settings and starts korvane.exe headless on the race task; KORVANE_PID is it.
start_korvane() {
    local settings=$1
    mkdir -p "$WORK/app"
    printf '%s' "$settings" >"$WORK/app/config.json"
    (cd "$WORK" && exec "$(wine_cmd)" "$BIN/korvane.exe" --headless --start race \
        --app-dir "Z:$WORK/app" >"$WORK/korvane.log" 2>&1) &
    KORVANE_PID=$!
}

# Waits for a process started here and sets EXIT_STATUS; fails after SECONDS.
wait_exit() {
    local pid=$1 limit=$2 what=$3
    wait_until "$limit" is_gone "$pid" || fail "$what did not end within $limit s"
    EXIT_STATUS=0
    wait "$pid" || EXIT_STATUS=$?
}

# The log line (the message after the time stamp) that korvane.exe printed.
expect_log_line() {
    grep -qF -- "$1" "$WORK/korvane.log" || fail "korvane.exe did not log \"$1\""
}

# The game's report is rewritten within a tick of every change, so it is polled briefly.
expect_nothing_held() {
    wait_until 10 report_is keys_held '[]' || fail "keys still held: $(report_field keys_held)"
    wait_until 10 report_is mouse_left_down false || fail "the left mouse button is still down"
}

# end_case STATUS: a case's end (its EXIT trap), passed or not (STATUS 0: passed). A failed
# case prints every log of its WORK folder; then the prefix's Wine server is ended and WORK
# removed.
end_case() {
    if [ "$1" -ne 0 ]; then
        for f in "$WORK"/*.log; do
            [ -f "$f" ] && { echo "--- $f"; cat "$f"; }
        done
    fi
    "$(wineserver_cmd)" -k 2>/dev/null || true
    "$(wineserver_cmd)" -w 2>/dev/null || true
    rm -rf "$WORK"
}

show_logs() {
    echo "--- korvane.exe"
    cat "$WORK/korvane.log" 2>/dev/null || true
    echo "--- game"
    cat "$WORK/game.log" 2>/dev/null || true
    echo "--- ground truth"
    cat "$WORK/truth.json" 2>/dev/null || true
}
