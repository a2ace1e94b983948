#!/usr/bin/env bash
# tests/e2e/desktop_notifications_test.sh BUILD_DIR — desktop notifications from the real client, on a session
# bus of its own where a listener of the test's (notification_listener.py) plays the notification service:
# while alice's window has the focus, bob's messages raise none; while another window has it, each message
# raises exactly one, titled bob, with the first line; with "Previews" off the text is not shown.
set -euo pipefail
if [ -z "${BRINDLE_E2E_PRIVATE_BUS:-}" ]; then
  BRINDLE_E2E_PRIVATE_BUS=1 exec dbus-run-session -- bash "$0" "$@"
fi
build=$(cd "${1:?usage: desktop_notifications_test.sh BUILD_DIR}" && pwd)
source "$(dirname "$0")/lib.sh"
trap e2e_cleanup EXIT

e2e_begin "$build" desktop-notifications
E2E_PROFILE=$(e2e_profile alice)
profile=$E2E_PROFILE
bob_dir=$(e2e_profile bob)
printf '{"skip_boot": true}' >"$profile/config.json"
seen=$E2E_WORK/notifications.txt

/usr/bin/python3 "$E2E_ROOT/tests/e2e/notification_listener.py" "$seen" >"$E2E_WORK/listener.out" 2>&1 &
E2E_PIDS+=("$!")
e2e_wait_file "$E2E_WORK/listener.out" '^ready$' 20 "the notification listener did not start"

e2e_peer_account alice alice-pass "$bob_dir"
e2e_peer_start bob bob-pass "$bob_dir"
bob() { echo "$*" >&7; }

e2e_start_display
e2e_client_start
e2e_log_in alice alice-pass
e2e_connect_to bob

count() { grep -c "$1" "$seen" || true; }
focus_alice() { xdotool windowfocus --sync "$E2E_WINDOW"; sleep 0.5; }
# Another window takes the focus, as when the user works elsewhere.
focus_elsewhere() {
  if [ -z "${other:-}" ]; then
    xmessage -geometry 200x50+600+600 -name other-window "another program" &
    E2E_PIDS+=("$!")
    other=$(e2e_wait_window "other-window" 20) || e2e_fail "the other window did not open"
  fi
  xdotool windowfocus --sync "$other"
  sleep 0.5
}

# A first line sets the session up; it arrives with the window focused.
focus_alice
bob /to alice knock knock
e2e_wait_file "$profile/test_conversations.txt" 'knock knock' 30 "alice did not get bob's first line"
bob /to alice while you look
e2e_wait_file "$profile/test_conversations.txt" 'while you look' 30 "alice did not get bob's second line"
sleep 1
[ "$(count .)" -eq 0 ] || e2e_fail "notifications while the window had the focus: $(cat "$seen")"

focus_elsewhere
bob /to alice are you there?
bob /to alice second: ünïcode too
e2e_wait_file "$seen" '^bob\|second: ünïcode too$' 20 "no notification for bob's second line"
sleep 1
[ "$(count '^bob|are you there?$')" -eq 1 ] || e2e_fail "not exactly one notification for the first line: $(cat "$seen")"
[ "$(wc -l <"$seen")" -eq 2 ] || e2e_fail "not one notification per message: $(cat "$seen")"
DISPLAY=$DISPLAY import -window root "$E2E_SHOTS/notifications-unfocused.png" 2>/dev/null || true

# Previews off: who wrote, not what.
focus_alice
e2e_click Previews
focus_elsewhere
bob /to alice a secret
e2e_wait_file "$seen" '^bob\|sent a message$' 20 "no notification with previews off"
sleep 0.5
! grep -q 'a secret' "$seen" || e2e_fail "the text was shown with previews off: $(cat "$seen")"
[ "$(wc -l <"$seen")" -eq 3 ] || e2e_fail "not one notification per message: $(cat "$seen")"

# Focused again: nothing more.
focus_alice
bob /to alice back again
e2e_wait_file "$profile/test_conversations.txt" 'back again' 30 "alice did not get bob's last line"
sleep 1
[ "$(wc -l <"$seen")" -eq 3 ] || e2e_fail "a notification while focused: $(cat "$seen")"
echo "desktop notifications: ok"
