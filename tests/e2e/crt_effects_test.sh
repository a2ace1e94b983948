#!/usr/bin/env bash
# tests/e2e/crt_effects_test.sh BUILD_DIR — the CRT look of the idle client in a real window: with Screen
# Effects on, every moment shows the scan lines, and over a few seconds the flicker and noise bars come
# and go; with them off the background stays black; typed text shows up at once while the idle client
# presents only frames that changed.
set -euo pipefail
build=$(cd "${1:?usage: crt_effects_test.sh BUILD_DIR}" && pwd)
source "$(dirname "$0")/lib.sh"
trap e2e_cleanup EXIT
E2E_BUILD=$build
work="$build/e2e-crt-effects"
rm -rf "$work"
shots="$build/screenshots"
mkdir -p "$shots"
e2e_start_display

# sample SECONDS [MORE] — reads the window's left margin (column x=50, black behind the overlay on the
# sign-up screen) as often as it can for SECONDS, and up to MORE seconds longer until both a flicker and a
# noise bar were caught (a busy machine samples slowly and a flash lasts 1/60 s), and prints: samples, with
# scan lines, flickering (or tinted by a burst), with a noise bar, all black.
sample() {
  /usr/bin/python3 - "$E2E_WINDOW" "$1" "${2:-0}" <<'PY'
import sys, time
from Xlib import X, display
d = display.Display()
win = d.create_resource_object('window', int(sys.argv[1]))
start = time.time()
end, last = start + float(sys.argv[2]), start + float(sys.argv[2]) + float(sys.argv[3])
samples = lines = flicker = noise = black = 0
while time.time() < end or (time.time() < last and not (flicker and noise)):
    raw = win.get_image(50, 0, 1, 720, X.ZPixmap, 0xffffffff).data
    green = [raw[4 * y + 1] for y in range(720)]
    on_line = sorted(green[y] for y in range(20, 700, 20))[17]
    between = sorted(green[y] for y in range(10, 700, 20))[17]
    samples += 1
    lines += on_line >= 8 and on_line > between + 5
    flicker += between >= 8
    noise += max(green) >= 80
    black += max(green) <= 2
    time.sleep(0.005)
print(samples, lines, flicker, noise, black)
PY
}

run_client() {  # EFFECTS(true|false)
  E2E_PROFILE=$("$E2E_ROOT/scripts/profile" "$work/effects-$1")
  printf '{"skip_boot": true, "theme": 1, "screen_effects": %s}' "$1" >"$E2E_PROFILE/config.json"
  e2e_client_start
  e2e_wait_screen signup
  sleep 2  # the full font atlas is swapped in
}

stop_client() {
  "$E2E_ROOT/scripts/x11-close-window" "$E2E_WINDOW"
  for _ in $(seq 1 100); do kill -0 "$E2E_CLIENT" 2>/dev/null || break; sleep 0.1; done
}

run_client true
read -r samples lines flicker noise black < <(sample 8 30)
echo "effects on: $samples samples, scan lines in $lines, flicker in $flicker, noise bar in $noise"
[ "$samples" -ge 100 ] || e2e_fail "only $samples samples of the window in 8 s or more"
[ "$lines" -eq "$samples" ] || e2e_fail "scan lines missing in $((samples - lines)) of $samples samples"
[ "$flicker" -ge 1 ] || e2e_fail "no flicker (nor burst tint) in $samples samples over 38 s"
[ "$noise" -ge 1 ] || e2e_fail "no noise bar in $samples samples over 38 s"

# Typing reaches the screen although the idle loop skips unchanged frames.
import -window "$E2E_WINDOW" "$shots/crt-effects-before-typing.png"
before=$(e2e_count_colour "$shots/crt-effects-before-typing.png" 51 255 51)
e2e_click "New Username"
e2e_type "WWWWWWWW"
seen=0
for _ in $(seq 1 25); do
  import -window "$E2E_WINDOW" "$shots/crt-effects-typed.png"
  after=$(e2e_count_colour "$shots/crt-effects-typed.png" 51 255 51)
  if [ "$after" -gt $((before + 200)) ]; then seen=1; break; fi
  sleep 0.2
done
[ "$seen" -eq 1 ] || e2e_fail "the typed name did not show ($before green pixels before, $after after)"
stop_client

run_client false
read -r samples lines flicker noise black < <(sample 3)
echo "effects off: $samples samples, black in $black"
[ "$black" -eq "$samples" ] || e2e_fail "with effects off $((samples - black)) of $samples samples were not black"
stop_client
echo "crt effects: scan lines always, flicker and noise bars come and go, typing shows, off means black"
