#!/usr/bin/env bash
# The main window of korvane.exe under Wine's X11 driver, driven from outside through XTest
# (tests/wine/xprobe.c) like a user's mouse and keyboard, against the simulated game's window
# program; the game's ground truth decides.
#
#   tests/wine/window.sh CASE BIN PREFIX VERSION [SHOT.png]
#
# CASE:
#   shot            korvane.exe without arguments opens "Korvane vVERSION": dark, real CJK
#                   glyphs (with SHOT.png, the screenshot is kept there)
#   race_and_f8     a click on card 1's "开始" and on the run notice's "确定" plays one race
#                   with nothing held after it; a second start is stopped by F8 (the low-level
#                   hook) mid-race with nothing held
#   second_instance a second korvane.exe in the same folder says so in a message box and
#                   exits with status 10; the game sees nothing of it
#   dpi             at 150 % display scaling (144 dpi) the window keeps its pixel sizes
#   capture         the capture dialog ("参考图采集" on the calibration bar) takes a screenshot
#                   of the game's window, a rectangle is dragged on it (XTest), "保存" writes
#                   the selected reference image: its pixels are the game's frame there
#                   (with KORVANE_KEEP_CAPTURE=DIR, the frame and the image are kept in DIR)
# BIN: the folder with korvane.exe, forzahorizon6.exe and resources/. PREFIX: the Wine prefix
# (shared with tests/wine/e2e.sh, made on first use). Runs under its own X server.
set -uo pipefail
if [ "$#" -lt 4 ]; then
    echo "usage: $0 shot|race_and_f8|second_instance|dpi|capture BIN PREFIX VERSION [SHOT.png]" >&2
    exit 2
fi
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=tests/wine/e2e_lib.sh
. "$here/e2e_lib.sh"
on_own_x_server "$0" "$@"
case_name=$1
BIN=$(cd "$2" && pwd)
WINE_E2E_PREFIX=$3
VERSION=$4
SHOT_OUT=${5:-}
TITLE="Korvane v$VERSION"
e2e_prefix "$WINE_E2E_PREFIX" || fail "cannot create the Wine prefix $WINE_E2E_PREFIX"
export WINEPREFIX=$WINE_E2E_PREFIX
WORK=$(mktemp -d)
SIM_PID=
KORVANE_PID=
SECOND_PID=
status_of_case=1
finish() {
    [ "$status_of_case" -eq 0 ] || show_logs
    for pid in $SECOND_PID $KORVANE_PID $SIM_PID; do
        kill "$pid" 2>/dev/null || true
    done
    "$(wine_cmd)" reg delete 'HKCU\Control Panel\Desktop' /v LogPixels /f >/dev/null 2>&1 || true
    "$(wineserver_cmd)" -k 2>/dev/null || true
    "$(wineserver_cmd)" -w 2>/dev/null || true
    rm -rf "$WORK"
}
trap finish EXIT

XPROBE="$WORK/xprobe"
cc -O1 -o "$XPROBE" "$here/xprobe.c" -lX11 -lXtst || fail "cannot build xprobe"

# A portable folder as a user unpacks it: korvane.exe with its resources, and its settings.
APP="$WORK/Korvane"
mkdir -p "$APP"
cp "$BIN/korvane.exe" "$APP/"
cp -r "$BIN/resources" "$APP/"
[ -d "$BIN/models" ] && cp -r "$BIN/models" "$APP/"
printf '%s' '{"race_count": 1, "chk_1": false, "race_timeout": 60}' >"$APP/config.json"

# Starts korvane.exe without arguments from its folder; KORVANE_PID is it.
start_window() {
    (cd "$APP" && exec "$(wine_cmd)" "$APP/korvane.exe" >"$WORK/korvane.log" 2>&1) &
    KORVANE_PID=$!
}

# window_rect TITLE: "x y width height" of the window, once it is there.
window_rect() {
    "$XPROBE" find "$1"
}
wait_window() {
    wait_until "$2" window_rect "$1" >/dev/null || fail "no window titled \"$1\" within $2 s"
    # The first paint follows the mapping.
    sleep 2
    window_rect "$1"
}

# colour_in RECT RRGGBB: "cx cy count left top right bottom" of that colour inside RECT.
colour_in() {
    local x y w h
    read -r x y w h <<<"$1"
    "$XPROBE" colour "$x" "$y" "$w" "$h" "$2"
}

# The start button of card 1 is the one blue (#0A84FF) area of the idle window, card 2's the
# green (#30D158) one; the default button of a message box is blue too.
click_colour() {
    local found cx cy
    found=$(colour_in "$1" "$2") || fail "nothing of colour #$2 in the window at ($1)"
    read -r cx cy _ <<<"$found"
    "$XPROBE" click "$cx" "$cy"
}

notice_title="循环跑图开始提示"

# centre_of RECT RRGGBB: "cx cy" of the largest area of that colour inside RECT.
centre_of() {
    local found cx cy
    found=$(colour_in "$1" "$2") || return 1
    read -r cx cy _ <<<"$found"
    echo "$cx $cy"
}

# The md5 sums of the application's reference images, one "SUM  FILE" a line.
image_sums() {
    (cd "$APP/images/1080p" && md5sum -- *.png)
}

case "$case_name" in
    shot)
        start_window
        rect=$(wait_window "$TITLE" 180)
        read -r x y w h <<<"$rect"
        "$XPROBE" shot "$x" "$y" "$w" "$h" "$WORK/shot.ppm" || fail "no screenshot"
        blue=$(colour_in "$rect" 0A84FF) || fail "no blue start button on card 1"
        green=$(colour_in "$rect" 30D158) || fail "no green start button on card 2"
        box() { # left,top,right,bottom relative to the shot
            local _cx _cy _n l t r b
            read -r _cx _cy _n l t r b <<<"$1"
            echo "$((l - x)),$((t - y)),$((r - x)),$((b - y))"
        }
        python3 "$here/shot_check.py" "$WORK/shot.ppm" "$(box "$blue")" "$(box "$green")" \
            ${SHOT_OUT:+"$SHOT_OUT"} || fail "the screenshot fails its checks"
        ;;
    race_and_f8)
        start_game "$here/short_races.json"
        start_window
        rect=$(wait_window "$TITLE" 180)
        click_colour "$rect" 0A84FF
        notice=$(wait_window "$notice_title" 60)
        click_colour "$notice" 0A84FF
        wait_until 300 report_is races_finished 1 || fail "no race finished: $(cat "$WORK/truth.json")"
        expect_nothing_held
        # The run ends after its one race; the window is idle again, the game still runs.
        # The run's end notice is a tray balloon shown for 10 s; while it is up, Wine keeps
        # the foreground from any other process, so Korvane's window is raised after it.
        sleep 14
        report_is races_finished 1 || fail "a second race was driven: $(report_field races_finished)"
        report_is game_running true || fail "the game stopped"

        # A second run (the notice is shown once per process), stopped by F8 mid-race. The
        # game's window, focused by the run, now covers Korvane's: Korvane's comes to the
        # front as through its taskbar button. (Raised on the X server alone, Wine would still
        # take the game for the top window, and the run's focusing of it would not raise it.)
        rect=$(window_rect "$TITLE") || fail "the window went away"
        "$(wine_cmd)" "$BIN/korvane-sim.exe" raise-window "$TITLE" >/dev/null 2>&1 ||
            fail "cannot bring the window to the front"
        sleep 1
        click_colour "$rect" 0A84FF
        wait_until 300 report_is screen '"driving"' || fail "the second run never drove"
        wait_until 30 eval '[ "$(report_field keys_held)" != "[]" ]' || fail "no key held while driving"
        "$XPROBE" key F8
        expect_nothing_held
        # Stopped, not finished: the drive takes 6 s, so a run still going would finish it.
        sleep 15
        report_is races_finished 1 || fail "the race finished after F8: $(report_field races_finished)"
        expect_nothing_held
        is_gone "$KORVANE_PID" && fail "korvane.exe ended"
        ;;
    second_instance)
        start_game "$here/short_races.json"
        start_window
        wait_window "$TITLE" 180 >/dev/null
        before=$(cat "$WORK/truth.json")
        (cd "$APP" && exec "$(wine_cmd)" "$APP/korvane.exe" >"$WORK/second.log" 2>&1) &
        SECOND_PID=$!
        box=$(wait_window "Korvane 已在运行" 120)
        click_colour "$box" 0A84FF
        wait_exit "$SECOND_PID" 60 "the second korvane.exe"
        SECOND_PID=
        [ "$EXIT_STATUS" -eq 10 ] || fail "the second korvane.exe exit status $EXIT_STATUS, expected 10"
        [ "$(cat "$WORK/truth.json")" = "$before" ] || fail "the game saw the second start: $(cat "$WORK/truth.json")"
        is_gone "$KORVANE_PID" && fail "the first korvane.exe ended"
        window_rect "$TITLE" >/dev/null || fail "the first window went away"
        ;;
    dpi)
        "$(wine_cmd)" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f \
            >/dev/null 2>&1 || fail "cannot set 144 dpi"
        start_window
        rect=$(wait_window "$TITLE" 180)
        read -r x y w h <<<"$rect"
        echo "window at 144 dpi: ${w} x ${h} at ($x, $y)"
        # The client area is 1480 x 800; Wine's frame adds a few pixels and a caption. Qt's
        # own scaling would make it 2220 x 1200.
        [ "$w" -ge 1480 ] && [ "$w" -le 1520 ] || fail "width $w: the window was scaled"
        [ "$h" -ge 800 ] && [ "$h" -le 880 ] || fail "height $h: the window was scaled"
        ;;
    capture)
        start_game "$here/short_races.json"
        # The client area as the game's window program reports it.
        wait_until 60 grep -q 'client area' "$WORK/game.log" || fail "the game reported no client area"
        read -r gw gh gx gy < <(sed -n -E \
            's/.*client area ([0-9]+)x([0-9]+) at (-?[0-9]+),(-?[0-9]+).*/\1 \2 \3 \4/p' "$WORK/game.log")
        start_window
        rect=$(wait_window "$TITLE" 180)
        read -r x y w h <<<"$rect"
        # "参考图采集" is the one button-grey (#2C2C2E) area on the calibration bar, the bar
        # that lies just above the log area's large stop button (the largest grey area).
        stop=$(colour_in "$rect" 2C2C2E) || fail "no stop button in the log area"
        read -r _ _ _ _ stop_top _ _ <<<"$stop"
        button=$(centre_of "$((x + w / 2)) $((stop_top - 50)) $((w / 2)) 46" 2C2C2E) ||
            fail "no \"参考图采集\" button on the calibration bar"
        read -r bx by <<<"$button"
        "$XPROBE" click "$bx" "$by"
        dialog=$(wait_window "参考图采集" 60)
        # The canvas: the largest panel-coloured (#1C1C1E) area of the dialog, empty so far.
        canvas=$(colour_in "$dialog" 1C1C1E) || fail "no canvas in the dialog"
        read -r _ _ empty_count cl ct cr cb <<<"$canvas"
        canvas_rect="$cl $ct $((cr - cl + 1)) $((cb - ct + 1))"
        # "截取游戏画面", the dialog's blue button: the game's window comes to the front for it
        # and the desktop is grabbed there about half a second later. Raising the dialog
        # before that would put it into its own screenshot, so the wait comes first.
        click_colour "$dialog" 0A84FF
        sleep 4
        shown_on_canvas() {
            "$XPROBE" raise "参考图采集" || return 1
            local found count
            found=$(colour_in "$canvas_rect" 1C1C1E) || return 0
            read -r _ _ count _ <<<"$found"
            [ "$count" -lt "$((empty_count / 2))" ]
        }
        wait_until 60 shown_on_canvas || fail "the screenshot never appeared on the canvas"
        sleep 1
        # A drag over the game's picture from client pixel (600, 300) to (1000, 520), mapped
        # through the canvas' fit as the canvas maps it back: "x1 y1 x2 y2" on the screen and
        # the rectangle "x,y,w,h" the canvas will select.
        read -r d1x d1y d2x d2y selection < <(python3 - "$cl" "$ct" "$((cr - cl + 1))" \
            "$((cb - ct + 1))" "$gw" "$gh" <<'PY'
import math, sys
left, top, cw, ch, iw, ih = (int(v) for v in sys.argv[1:])
scale = min(cw / iw, ch / ih)
ox, oy = (cw - iw * scale) / 2.0, (ch - ih * scale) / 2.0
view = [(round(ox + px * scale), round(oy + py * scale)) for px, py in ((600, 300), (1000, 520))]
back = [(min(max(math.floor((vx - ox) / scale + 0.5), 0), iw),
         min(max(math.floor((vy - oy) / scale + 0.5), 0), ih)) for vx, vy in view]
(ax, ay), (bx, by) = back
print(left + view[0][0], top + view[0][1], left + view[1][0], top + view[1][1],
      f"{min(ax, bx)},{min(ay, by)},{abs(bx - ax)},{abs(by - ay)}")
PY
        )
        [ -n "$selection" ] || fail "cannot map the drag onto the canvas ($canvas_rect)"
        echo "canvas $canvas_rect; drag ($d1x, $d1y) to ($d2x, $d2y): selection $selection"
        "$XPROBE" drag "$d1x" "$d1y" "$d2x" "$d2y"
        sleep 1
        image_sums >"$WORK/before.sums"
        click_colour "$(window_rect "参考图采集")" 30D158
        changed_image() {
            image_sums >"$WORK/after.sums"
            # A reference image that was there before and whose bytes changed.
            join -1 2 -2 2 <(sort -k2 "$WORK/before.sums") <(sort -k2 "$WORK/after.sums") |
                awk '$2 != $3 { print $1 }' | grep .
        }
        wait_until 30 changed_image >/dev/null || fail "\"保存\" wrote no reference image"
        saved=$(changed_image)
        [ "$(wc -l <<<"$saved")" -eq 1 ] || fail "more than one image changed: $saved"
        echo "saved images/1080p/$saved"
        # The game's frame as its window shows it, once it is in front again.
        "$XPROBE" raise "Forza Horizon 6" || fail "cannot raise the game's window"
        sleep 1
        "$XPROBE" shot "$gx" "$gy" "$gw" "$gh" "$WORK/frame.ppm" || fail "no shot of the game"
        [ -n "${KORVANE_KEEP_CAPTURE:-}" ] && cp "$WORK/frame.ppm" "$APP/images/1080p/$saved" "$KORVANE_KEEP_CAPTURE/"
        (cd "$here" && python3 capture_check.py "$WORK/frame.ppm" "$APP/images/1080p/$saved" \
            "$selection") || fail "the saved image is not the game's frame in the selection"
        ;;
    *)
        fail "unknown case $case_name"
        ;;
esac
status_of_case=0
echo "PASS: $case_name"
