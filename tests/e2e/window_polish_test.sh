#!/usr/bin/env bash
# tests/e2e/window_polish_test.sh BUILD_DIR — rough edges a new user met in the real window, walked through
# in one run: the sign-in forms fit the window (errors not cut off, every button without scrolling), no stale
# "created" line on Sign Up, a new chat-log password is typed twice, the self-test says each result once, the
# lobby's buttons keep their places when the logs unlock and Exit asks first, Snake waits for a key and Pong
# shows no ball before the serve; with bob (a brindle-peer): no internal lines in the conversation, no identity
# warning before any message, bob's presence on the chat screen, the log search's count in words, the file
# picker in the user's home, Hebrew in reading order while typed, and a text to a blocked user refused. Screenshots go to BUILD_DIR/screenshots/.
set -euo pipefail
build=$(cd "${1:?usage: window_polish_test.sh BUILD_DIR}" && pwd)
source "$(dirname "$0")/lib.sh"
trap e2e_cleanup EXIT

e2e_begin "$build" window-polish
shots=$E2E_SHOTS
E2E_PROFILE=$(e2e_profile alice)
profile=$E2E_PROFILE
bob_dir=$(e2e_profile bob)
printf '{"save_chats": 1, "skip_boot": true, "theme": 1, "screen_effects": false}' >"$profile/config.json"
widgets=$profile/test_widgets.txt
mkdir -p "$profile/home/pictures"
e2e_peer_account bob bob-pass "$bob_dir"

# A check that fails the run at its end, so one run shows every rough edge still there.
failures=()
soft_fail() { echo "E2E CHECK FAILED: $*" >&2; failures+=("$*"); }

# soft_wait FILE REGEX SECONDS WHAT — as e2e_wait_file, but a miss is a failed check, not the end of the run.
soft_wait() {
  for _ in $(seq 1 $(($3 * 5))); do
    grep -Eq -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.2
  done
  soft_fail "$4"
}

# field FILE KEY — the numbers after "KEY|" in the widget dump.
field() { sed -n "s/^$2|//p" "$1" | head -1; }

# inside_window WINDOW ITEM — the item's centre lies inside the window, and the window inside the display.
inside_window() {
  local wx wy ww wh ix iy dw dh
  read -r wx wy ww wh <<<"$(field "$widgets" "window $1")"
  read -r ix iy <<<"$(field "$widgets" "item $2")"
  read -r dw dh <<<"$(sed -n 's/^display //p' "$widgets" | head -1)"
  [ -n "$wx" ] && [ -n "$ix" ] || e2e_fail "no window $1 or item $2 in the dump"
  [ $((wx + ww)) -le "$dw" ] && [ $((wy + wh)) -le "$dh" ] || soft_fail "window $1 ($wx $wy $ww $wh) runs off the ${dw}x$dh display"
  [ "$iy" -lt $((wy + wh)) ] && [ "$ix" -lt $((wx + ww)) ] || soft_fail "$2 is outside window $1 (scrolled out of sight)"
}

e2e_start_display
HOME=$profile/home e2e_client_start
window=$E2E_WINDOW

# ---- Sign Up: a name refused by the rules shows its whole reason inside the display ---------------------
e2e_wait_screen signup
e2e_fill "New Username" ab "signup name ab"
e2e_fill "New Password" alice-pass "signup password length 10"
e2e_click "Create Account"
e2e_wait_file "$widgets" '^note result Username must be' 10 "no name-rules error"
import -window "$window" "$shots/polish_signup_error.png"
inside_window "Sign Up" "Proceed to Login"
read -r _ _ rx1 _ <<<"$(field "$widgets" "rect result")"
read -r dw _ <<<"$(sed -n 's/^display //p' "$widgets")"
[ "$rx1" -le "$dw" ] || soft_fail "the name-rules error runs to x=$rx1, past the ${dw}-pixel display"

# ---- a good sign-up, then back to Sign Up: no stale success line -----------------------------------------
e2e_fill "New Username" alice "signup name alice"
e2e_click "Create Account"
e2e_wait_screen login 60
e2e_click "Back to Sign Up"
e2e_wait_screen signup
sleep 0.5
grep -q '^note result Account created' "$widgets" && soft_fail "Sign Up still says the account was created"
e2e_click "Proceed to Login"
e2e_wait_screen login

# ---- Login: Delete Account and Change Password in sight at the default size ---------------------------
import -window "$window" "$shots/polish_login.png"
inside_window Login "Delete Account"
inside_window Login "Change Password"
e2e_fill Password alice-pass "password length 10"
e2e_click "Log In"
e2e_wait_screen lobby 60

# ---- Lobby: the self-test says each result once ------------------------------------------------------
e2e_click "Run Self-Test"
e2e_wait_file "$widgets" '^note selftest ' 30 "the self-test showed nothing"
sleep 0.5
import -window "$window" "$shots/polish_selftest.png"
n=$(grep -ci '^note selftest.*libsodium' "$widgets" || true)
[ "$n" -eq 1 ] || soft_fail "the self-test names libsodium $n times"
e2e_click Close

# ---- Snake waits for a key; Pong shows no ball before the serve ---------------------------------------
# Boards are drawn from (100, 100); Snake's head starts in the cell at (110, 110).
green_in() {  # FILE GEOMETRY — CRT-green pixels in that part of the screenshot
  convert "$1" -crop "$2" +repage -fuzz 25% -fill black +opaque "rgb(51,255,51)" -fill white -opaque "rgb(51,255,51)" \
    -colorspace gray -format "%[fx:round(mean*w*h)]" info:
}
e2e_click "Play Snake"
sleep 1.5
import -window "$window" "$shots/polish_snake_waiting.png"
[ "$(green_in "$shots/polish_snake_waiting.png" 8x8+111+111)" -gt 30 ] || soft_fail "Snake moved before any key was pressed"
e2e_key Escape
e2e_click "Play Pong"
sleep 0.5
import -window "$window" "$shots/polish_pong_waiting.png"
[ "$(green_in "$shots/polish_pong_waiting.png" 5x5+102+102)" -lt 3 ] || soft_fail "Pong drew a ball in the corner before the serve"
e2e_key Escape
sleep 0.3

# ---- Lobby: a new log password is typed twice; a mismatch creates nothing ------------------------------
read -r _ logout_y_before <<<"$(field "$widgets" "item Log Out")"
read -r _ exit_y_before <<<"$(field "$widgets" "item Exit")"
if grep -q '^item Log Password Again|' "$widgets"; then
  e2e_click "Log Password"
  e2e_type "horse staple battery"
  e2e_click "Log Password Again"
  e2e_type "horse staple batterx"
  e2e_click "Unlock Logs"
  soft_wait "$widgets" '^note log unlock: .*differ' 10 "a mismatched new log password was not told"
  [ -e "$profile/logs/salt.bin" ] && soft_fail "a mismatched new log password created logs/salt.bin"
  e2e_click "Log Password"
  e2e_type "horse staple battery"
  e2e_click "Log Password Again"
  e2e_type "horse staple battery"
else
  soft_fail "no field to type a new log password again"
  e2e_click "Log Password"
  e2e_type "horse staple battery"
fi
e2e_click "Unlock Logs"
e2e_wait_file "$widgets" '^note logs unlocked$' 20 "the logs did not unlock"
sleep 0.3
read -r _ logout_y_after <<<"$(field "$widgets" "item Log Out")"
read -r _ exit_y_after <<<"$(field "$widgets" "item Exit")"
[ "$logout_y_before" = "$logout_y_after" ] && [ "$exit_y_before" = "$exit_y_after" ] ||
  soft_fail "the lobby's buttons moved when the logs unlocked (Log Out $logout_y_before -> $logout_y_after, Exit $exit_y_before -> $exit_y_after)"

# ---- with bob: presence, no internal lines, no early identity warning ---------------------------------
e2e_click "Open Contact List"
e2e_click "Add Contact"
e2e_type bob
e2e_click Add
e2e_wait_file "$widgets" '^note contact bob ' 20 "bob did not join the contact list"
import -window "$window" "$shots/polish_contact_presence.png"
e2e_click Close
e2e_peer_start bob bob-pass "$bob_dir"
bob() { echo "$*" >&7; }
e2e_connect_to bob
soft_wait "$widgets" '^note presence bob ONLINE$' 20 "the chat screen does not show bob ONLINE"
sleep 1
grep -q '^note identity No identity key' "$widgets" && soft_fail "an identity warning before any message"
bob /to alice knock knock
e2e_wait_file "$profile/test_conversations.txt" 'knock knock' 30 "alice did not get bob's line"
sleep 1
grep -q 'SESSION_READY\|loaded successfully' "$profile/test_conversations.txt" && soft_fail "internal lines in the conversation"

# ---- Hebrew typed into the input box shows in reading order while it is typed ---------------------------
e2e_click InputBox
# xdotool types a Hebrew letter by remapping a spare key: slowly, or letters get lost.
xdotool type --delay 250 -- "שלום"
sleep 0.5
soft_wait "$widgets" '^note input shows םולש$' 10 "the input box does not show the Hebrew in reading order"
import -window "$window" "$shots/polish_input_hebrew.png"
e2e_select_all
e2e_key BackSpace

# ---- blocked: alice cannot write to bob until she unblocks -----------------------------------------
e2e_click Block
e2e_wait_file "$widgets" '^item Unblock[|]' 20 "bob was not blocked"
e2e_click InputBox
e2e_type "still there?"
e2e_key Return
soft_wait "$profile/test_conversations.txt" 'You blocked bob' 10 "a text to a blocked user was not refused"
sleep 1
grep -q 'still there' "$bob_dir/bob.out" && soft_fail "bob got a text from alice, who blocked him"

# ---- the log search counts in words ----------------------------------------------------------------
for _ in $(seq 1 50); do [ -s "$profile/logs/bob.log" ] && break; sleep 0.2; done
e2e_click logsearch
e2e_type knock
e2e_key Return
soft_wait "$widgets" '^note search header 1 match for "knock"' 20 "the search result does not say '1 match'"
import -window "$window" "$shots/polish_search.png"

# ---- the file picker opens in the user's home --------------------------------------------------------
e2e_click "Send File"
soft_wait "$widgets" "^note picker folder $profile/home\$" 10 "the file picker did not start in the home folder"
import -window "$window" "$shots/polish_picker.png"
e2e_key Escape

# ---- Exit asks before quitting ----------------------------------------------------------------------
e2e_click "Back to lobby"
e2e_wait_screen lobby
e2e_click Exit
sleep 1
kill -0 "$E2E_CLIENT" 2>/dev/null || e2e_fail "Exit quit without asking; and before: ${failures[*]}"
e2e_wait_file "$widgets" '^item Quit[|]' 10 "Exit asked nothing"
import -window "$window" "$shots/polish_exit_confirm.png"
e2e_click Quit
for _ in $(seq 1 50); do kill -0 "$E2E_CLIENT" 2>/dev/null || break; sleep 0.2; done
kill -0 "$E2E_CLIENT" 2>/dev/null && e2e_fail "Quit did not end the client"
bob /quit
[ ${#failures[@]} -eq 0 ] || e2e_fail "${#failures[@]} checks failed: ${failures[*]}"
echo "window_polish: the forms fit, the texts say what they mean, the games wait, and Exit asks"
