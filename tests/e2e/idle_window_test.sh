#!/usr/bin/env bash
# tests/e2e/idle_window_test.sh BUILD_DIR — the window left alone draws only what moves, in a real window:
#   - the boot sequence's "Press any key" wait still blinks its cursor and moves its bar, but is painted
#     at the bar's own step rate, not at the frame cap; a key still ends it at once;
#   - on the log-in form with the effects off, the cursor of the field being typed in still blinks (the
#     window is painted again when it does), and nothing else is painted while nobody does anything.
# Paints are counted as the X server's damage reports on the window (XDamage), which every swap makes.
set -euo pipefail
build=$(cd "${1:?usage: idle_window_test.sh BUILD_DIR}" && pwd)
source "$(dirname "$0")/lib.sh"
trap e2e_cleanup EXIT
E2E_BUILD=$build
work="$build/e2e-idle-window"
rm -rf "$work"
mkdir -p "$work"
e2e_start_display

# paints SECONDS — how many times the window was painted over SECONDS.
paints() {
  /usr/bin/python3 - "$E2E_WINDOW" "$1" <<'PY'
import sys, time
from Xlib import display
from Xlib.ext import damage
d = display.Display()
win = d.create_resource_object('window', int(sys.argv[1]))
d.damage_query_version()
tracker = win.damage_create(damage.DamageReportNonEmpty)
d.sync()
while d.pending_events():  # what was painted before the count starts
    d.next_event()
d.damage_subtract(tracker)
end = time.time() + float(sys.argv[2])
count = 0
while time.time() < end:
    while d.pending_events():
        if d.next_event().type == d.extension_event.DamageNotify:
            count += 1
            d.damage_subtract(tracker)  # report the next paint too
    time.sleep(0.002)
print(count)
PY
}

stop_client() {
  "$E2E_ROOT/scripts/x11-close-window" "$E2E_WINDOW"
  for _ in $(seq 1 100); do kill -0 "$E2E_CLIENT" 2>/dev/null || break; sleep 0.1; done
}

# The boot: five seconds of lines, then the wait for a key (ten seconds at most).
E2E_PROFILE=$("$E2E_ROOT/scripts/profile" "$work/boot")
printf '{"skip_boot": false, "theme": 1, "screen_effects": true}' >"$E2E_PROFILE/config.json"
e2e_client_start
e2e_wait_file "$E2E_PROFILE/client.out" 'first frame presented' 30 "the boot sequence did not start"
sleep 6
import -window "$E2E_WINDOW" "$work/boot-a.png"
count=$(paints 3)
import -window "$E2E_WINDOW" "$work/boot-b.png"
echo "boot wait: $count paints in 3 s"
# The bar steps 6 times a second (the cursor's blinks fall on its steps): 18 paints, and some slack for a
# late wake. At the frame cap it was up to 180.
[ "$count" -le 30 ] || e2e_fail "the boot's wait painted the window $count times in 3 s"
[ "$count" -ge 6 ] || e2e_fail "the boot's wait painted the window only $count times in 3 s: the bar stood still"
changed=$(compare -metric AE "$work/boot-a.png" "$work/boot-b.png" null: 2>&1 || true)
[ "${changed%% *}" -gt 0 ] || e2e_fail "the boot screen did not change in 3 s"
e2e_key space
e2e_wait_file "$E2E_PROFILE/test_widgets.txt" '^screen (signup|login)$' 5 "a key did not end the boot's wait"
stop_client

# The log-in form with the effects off: only the blinking cursor moves.
E2E_PROFILE=$("$E2E_ROOT/scripts/profile" "$work/login")
printf '{"skip_boot": true, "theme": 1, "screen_effects": false}' >"$E2E_PROFILE/config.json"
e2e_client_start
e2e_wait_file "$E2E_PROFILE/test_widgets.txt" '^screen (signup|login)$' 30 "no sign-in screen showed"
sleep 2  # the full font atlas is swapped in
idle=$(paints 3)
echo "sign-in form, no field active: $idle paints in 3 s"
[ "$idle" -le 2 ] || e2e_fail "the idle sign-in form was painted $idle times in 3 s with nothing moving"
field=Username
grep -q '^screen signup$' "$E2E_PROFILE/test_widgets.txt" && field="New Username"
e2e_click "$field"
sleep 1
blinks=$(paints 4)
echo "sign-in form, typing in $field: $blinks paints in 4 s"
# Shown 0.8 s of every 1.2 s: about six changes in 4 s.
[ "$blinks" -ge 4 ] || e2e_fail "the cursor blinked only $blinks times in 4 s"
[ "$blinks" -le 16 ] || e2e_fail "the form was painted $blinks times in 4 s for a blinking cursor"
e2e_type abc
e2e_wait_file "$E2E_PROFILE/test_widgets.txt" '^note (login|signup) name abc' 5 "typed text did not reach the field"
stop_client
echo "idle window: OK"
