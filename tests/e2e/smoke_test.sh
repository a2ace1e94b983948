#!/usr/bin/env bash
# tests/e2e/smoke_test.sh BUILD_DIR — the real client in a real window: the window appears with its title
# and size, the boot screen types its green lines, closing the window ends the process with status 0, and
# without a display the program refuses to start with status 1.
set -euo pipefail
build=$(cd "${1:?usage: smoke_test.sh BUILD_DIR}" && pwd)
source "$(dirname "$0")/lib.sh"
trap e2e_cleanup EXIT

work="$build/e2e-smoke"
rm -rf "$work"
profile=$("$E2E_ROOT/scripts/profile" "$work/profile")
shots="$build/screenshots"
mkdir -p "$shots"
# The CRT colour theme, so the boot text is the terminal green.
printf '{"theme": 1}' >"$profile/config.json"

# Without a display: status 1 and SDL's reason.
set +e
(cd "$profile" && env -u DISPLAY -u WAYLAND_DISPLAY SDL_AUDIODRIVER=dummy "$build/brindlewhisper" >"$work/nodisplay.out" 2>&1)
status=$?
set -e
[ "$status" -eq 1 ] || e2e_fail "without a display the exit status was $status, not 1"
grep -q '^SDL initialization failed: ' "$work/nodisplay.out" || e2e_fail "no 'SDL initialization failed: ' line"

e2e_start_display
# The shipped program, not the test build; started like every other test's client, so a display lost under
# it is replaced once.
E2E_BUILD=$build E2E_PROFILE=$profile
e2e_client_start brindlewhisper
client=$E2E_CLIENT
window=$E2E_WINDOW
geometry=$(xdotool getwindowgeometry "$window" | sed -n 's/ *Geometry: //p')
[ "$geometry" = "980x720" ] || e2e_fail "window size is $geometry, not 980x720"

# The boot lines appear over about five seconds; wait until the green text is there.
green=0
for _ in $(seq 1 60); do
  import -window "$window" "$shots/boot.png"
  green=$(e2e_count_colour "$shots/boot.png" 51 255 51)
  [ "$green" -gt 3000 ] && break
  sleep 0.5
done
[ "$green" -gt 3000 ] || e2e_fail "the boot screen shows no green text (only $green green pixels)"

"$E2E_ROOT/scripts/x11-close-window" "$window"
for _ in $(seq 1 100); do kill -0 "$client" 2>/dev/null || break; sleep 0.1; done
kill -0 "$client" 2>/dev/null && e2e_fail "the client did not end after its window was closed"
set +e
wait "$client"
status=$?
set -e
[ "$status" -eq 0 ] || { cat "$profile/client.out" >&2; e2e_fail "closing the window gave status $status, not 0"; }
echo "smoke: window 980x720, boot text green ($green pixels), clean exit"
