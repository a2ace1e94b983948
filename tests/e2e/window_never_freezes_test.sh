#!/usr/bin/env bash
# tests/e2e/window_never_freezes_test.sh BUILD_DIR — the real client in a real window against the real
# server on loopback, as a user sees it:
#   - with the server stopped (SIGSTOP), "Open Contact List" leaves the window drawing (a busy line that
#     moves), and after the time-out the list says the server did not answer; after SIGCONT the list loads
#     again on its own and "Add" reports its success;
#   - a notice shows above the full-screen chat window (pixels of the notice frame's colour there);
#   - the open contact list shows a contact coming online without being reopened;
#   - a long message wraps onto several rows, Cyrillic, Greek, Hebrew and Arabic text is drawn, Enter
#     sends and Shift+Enter breaks a line within one message;
#   - "Log Out" returns to the log-in form with the name filled in, and another user logs in.
# Screenshots go to BUILD_DIR/screenshots/window-*.png.
set -euo pipefail
build=$(cd "${1:?usage: window_never_freezes_test.sh BUILD_DIR}" && pwd)
source "$(dirname "$0")/lib.sh"
trap e2e_cleanup EXIT

e2e_begin "$build" window
server_pid=${E2E_PIDS[-1]}
resume_server() { kill -CONT "$server_pid" 2>/dev/null || true; }
trap 'resume_server; e2e_cleanup' EXIT
E2E_PROFILE=$(e2e_profile alice)
printf '{"skip_boot": true, "screen_effects": false, "theme": 1}' >"$E2E_PROFILE/config.json"
e2e_peer_account bob bobpassword1 "$E2E_PROFILE"

e2e_start_display
e2e_client_start
e2e_sign_up_and_log_in alice alicepassword1
widgets="$E2E_PROFILE/test_widgets.txt"
shot() { import -window "$E2E_WINDOW" "$E2E_SHOTS/window-$1.png"; }

# [SECTION] A stalled server never freezes the window
kill -STOP "$server_pid"
clicked=$(date +%s.%N)
e2e_click "Open Contact List"
e2e_wait_file "$widgets" '^note busy$' 3 "no busy line while the server is stopped"
# The busy line's marker turns while the request hangs: successive screenshots differ.
repainted=0
shot stalled-0
for i in 1 2 3 4 5 6; do
  sleep 0.17
  shot "stalled-$i"
  changed=$(compare -metric AE "$E2E_SHOTS/window-stalled-$((i - 1)).png" "$E2E_SHOTS/window-stalled-$i.png" null: 2>&1 || true)
  [ "${changed%% *}" -gt 0 ] 2>/dev/null && repainted=$((repainted + 1))
done
[ "$repainted" -ge 2 ] || e2e_fail "the window did not repaint while the server was stopped ($repainted of 6 screenshots changed)"
e2e_wait_file "$widgets" '^note message error The server did not answer in time' 25 "no time-out message"
waited=$(echo "$(date +%s.%N) - $clicked" | bc)
shot stalled-timeout
resume_server
# The open list loads again by itself once the server answers.
for _ in $(seq 1 50); do grep -q '^note message error' "$widgets" || break; sleep 0.2; done
grep -q '^note message error' "$widgets" && e2e_fail "the time-out message stayed after the server came back"
e2e_click "Add Contact"; e2e_type bob
e2e_click Add
e2e_wait_file "$widgets" '^note message ok Contact added' 20 "adding bob was not reported as a success"
e2e_wait_file "$widgets" '^note contact bob OFFLINE' 10 "bob is not in the list as offline"
shot contact-added
# bob comes online while the list stays open: his presence changes without reopening it.
e2e_peer_start bob bobpassword1 "$E2E_PROFILE"
e2e_wait_file "$widgets" '^note contact bob ONLINE' 10 "bob's presence did not refresh in the open list"
e2e_click Close

# [SECTION] A notice above the chat window, wrapping, scripts
e2e_click "Recipient Username"; e2e_type bob
e2e_click Connect
e2e_wait_screen chat 30
long="This message is much longer than the chat view is wide, so it has to be wrapped onto a second and a third row instead of running off the right edge where nobody can read it."
e2e_click InputBox; e2e_type "$long"
e2e_key Return
# The first message makes the notice "Sent my public key to bob ..." while the chat window fills the screen.
sleep 0.5
shot notice
notice_pixels=$(e2e_count_colour "$E2E_SHOTS/window-notice.png" 255 200 0)
[ "$notice_pixels" -gt 300 ] || e2e_fail "no notice frame over the chat window ($notice_pixels pixels)"
# One long line and at most a few one-row notices: at least two rows more than lines means it wrapped.
wrapped=""
for _ in $(seq 1 50); do
  read -r rows lines < <(sed -n 's/^note view \([0-9]*\) rows of \([0-9]*\) lines$/\1 \2/p' "$widgets" | tail -1) || true
  if [ -n "${rows:-}" ] && [ "$rows" -ge $((lines + 2)) ]; then wrapped="$rows rows for $lines lines"; break; fi
  sleep 0.2
done
[ -n "$wrapped" ] || e2e_fail "the long line was not wrapped (view: ${rows:-?} rows of ${lines:-?} lines)"
# Text from the other side in Cyrillic, Greek and Hebrew (xdotool drops letters outside its keymap, so
# bob sends it).
echo "/to alice Привет мир — Ωμέγα — שלום עולם" >&7
echo "/to alice سلام عليكم" >&7
e2e_wait_file "$E2E_PROFILE/test_conversations.txt" 'Привет мир — Ωμέγα — שלום עולם' 15 "bob's Cyrillic, Greek and Hebrew line did not arrive"
e2e_wait_file "$E2E_PROFILE/test_conversations.txt" 'سلام عليكم' 15 "bob's Arabic line did not arrive"
sleep 0.5
shot scripts
# The typed line went out and the box is empty again (an active box used to write its text back).
e2e_click InputBox; e2e_type "second line"
e2e_key Return
e2e_wait_file "$E2E_PROFILE/test_conversations.txt" '\[alice\]: second line$' 10 "the second line was not sent on its own"

# Shift+Enter breaks the line inside one message; Enter sends it.
e2e_click InputBox; e2e_type "first row"
xdotool keydown shift; sleep 0.1; xdotool keydown Return; sleep 0.1; xdotool keyup Return; sleep 0.1; xdotool keyup shift; sleep 0.2
e2e_type "second row"
e2e_key Return
e2e_wait_file "$E2E_PROFILE/test_conversations.txt" '^ *second row$' 10 "Shift+Enter did not keep both rows in one message"
grep -q '\[alice\]: first row$' "$E2E_PROFILE/test_conversations.txt" || e2e_fail "the two-row message did not start with its first row"
shot two-rows

# [SECTION] Log out, then in as someone else
e2e_click "Log Out"
e2e_wait_screen login 10
shot logged-out
e2e_fill Username bob "login name bob"
e2e_fill Password bobpassword1 "password length 12"
e2e_key Return  # Enter submits the form
e2e_wait_screen lobby 30
e2e_wait_file "$widgets" '^note user bob$' 5 "the lobby is not bob's"
shot other-user
echo "window: repainted while the server was stopped, gave up after ${waited%.*} s; notice over chat ($notice_pixels px); wrapped; logged out and in as bob"
