#!/usr/bin/env bash
# tests/e2e/offline_delivery_test.sh BUILD_DIR — a text to someone who is not logged in reaches them, and the
# sender's line says how far it got, in the real window: alice has used the program before (her prekeys are on
# the server) and has logged out; bob (a brindle-peer with prekeys) writes to her and sees [SENT]. She logs in:
# the lobby marks bob's text, bob sees [DELIVERED], and once she opens the conversation [READ]. Her reply
# shows [SENT], then [DELIVERED] and [READ] on her own line as bob reads it. Screenshots go to
# BUILD_DIR/screenshots/.
set -euo pipefail
build=$(cd "${1:?usage: offline_delivery_test.sh BUILD_DIR}" && pwd)
source "$(dirname "$0")/lib.sh"
trap e2e_cleanup EXIT

e2e_begin "$build" offline
shots=$E2E_SHOTS
E2E_PROFILE=$(e2e_profile alice)
profile=$E2E_PROFILE
bob_dir=$(e2e_profile bob)
printf '{"skip_boot": true}' >"$profile/config.json"
widgets=$profile/test_widgets.txt
conversations=$profile/test_conversations.txt

e2e_peer_account alice alice-pass "$bob_dir"
e2e_peer_start bob bob-pass "$bob_dir" --no-prekeys 0
bob() { echo "$*" >&7; }
# bob_line TEXT MARK — bob's own line in alice's conversation carries MARK (the marks replace each other).
bob_line() { e2e_wait_file "$bob_dir/bob.out" "^alice: \[[0-9:]{8}\] \[bob\]: $1$(printf '%s' "$2" | sed 's/[][]/\\&/g')\$" 30 "bob's '$1' never showed '$2'"; }

e2e_start_display
e2e_client_start
window=$E2E_WINDOW

# ---- alice has used the program on this computer, then logged out --------------------------------------
e2e_log_in alice alice-pass
e2e_wait_file "$widgets" '^note link connected over TLS$' 20 "alice's relay link did not come up"
sleep 2  # her prekeys go up right after the log-in
e2e_click "Log Out"
e2e_wait_screen login

# ---- bob writes while she is away: the server keeps it ----------------------------------------------------
bob /to alice "written while you were away"
bob_line "written while you were away" " [SENT]"
if grep -q "NOT DELIVERED" "$bob_dir/bob.out"; then e2e_fail "bob was told his text was not delivered"; fi

# ---- she logs in: the text is there, bob sees it delivered and, once she opens it, read --------------------
e2e_log_in alice alice-pass
e2e_wait_file "$conversations" '\[bob\]: written while you were away$' 30 "alice did not get bob's queued text"
e2e_wait_file "$widgets" '^note unread bob$' 10 "the lobby does not mark bob's text"
import -window "$window" "$shots/offline_lobby_unread.png"
bob_line "written while you were away" " [DELIVERED]"
e2e_click "unread bob"
e2e_wait_screen chat
bob_line "written while you were away" " [READ]"

# ---- her reply: her own line follows it -------------------------------------------------------------------
e2e_click InputBox
e2e_type "back now"
e2e_key Return
e2e_wait_file "$bob_dir/bob.out" '\[alice\]: back now$' 30 "bob did not get alice's reply"
e2e_wait_file "$conversations" '\[alice\]: back now \[DELIVERED\]$' 30 "alice's line never showed [DELIVERED]"
bob /read alice
e2e_wait_file "$conversations" '\[alice\]: back now \[READ\]$' 30 "alice's line never showed [READ]"
sleep 0.5
import -window "$window" "$shots/offline_chat_marks.png"
if [ "$(grep -c 'written while you were away' "$conversations")" -ne 1 ]; then
  e2e_fail "bob's text shows more than once: $(grep 'written while you were away' "$conversations")"
fi
bob /quit
echo "offline_delivery: queued while logged out, shown at log-in, marks [SENT] [DELIVERED] [READ] both ways"
