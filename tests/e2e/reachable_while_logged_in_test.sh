#!/usr/bin/env bash
# tests/e2e/reachable_while_logged_in_test.sh BUILD_DIR — a logged-in user can be reached on every screen:
# alice logs in in the real window and stays on the lobby; bob (a brindle-peer) sees her ONLINE, and his
# text reaches her (the lobby marks it, her conversation holds it). The server restarts under her: she
# reconnects by herself and is reachable again. From a chat "Back to lobby" keeps her reachable, and
# "Disconnect" ends only that conversation, not the relay link. Once the operator resets her password the
# relay refuses the old token and the client stops trying, saying why. Screenshots go to BUILD_DIR/screenshots/.
set -euo pipefail
build=$(cd "${1:?usage: reachable_while_logged_in_test.sh BUILD_DIR}" && pwd)
source "$(dirname "$0")/lib.sh"
trap e2e_cleanup EXIT

e2e_begin "$build" reachable
work=$E2E_WORK
shots=$E2E_SHOTS
server_pid=${E2E_PIDS[0]}
E2E_PROFILE=$(e2e_profile alice)
profile=$E2E_PROFILE
bob_dir=$(e2e_profile bob)
printf '{"skip_boot": true}' >"$profile/config.json"

e2e_peer_account alice alice-pass "$bob_dir"
e2e_peer_start bob bob-pass "$bob_dir"
bob() { echo "$*" >&7; }
widgets=$profile/test_widgets.txt
conversations=$profile/test_conversations.txt

# bob_sees_presence STATUS SECONDS — asks the contact list until it shows alice with STATUS.
bob_sees_presence() {
  local i
  for i in $(seq 1 "$2"); do
    bob /presence alice
    sleep 1
    [ "$(grep '^\[PRESENCE\] alice ' "$bob_dir/bob.out" | tail -1)" = "[PRESENCE] alice $1" ] && return 0
  done
  e2e_fail "bob never saw alice $1 (last: $(grep '^\[PRESENCE\] alice ' "$bob_dir/bob.out" | tail -1))"
}

# bob_reaches_alice TEXT — bob's text is delivered: alice's client files it, and bob hears of no failure.
bob_reaches_alice() {
  bob /to alice "$1"
  e2e_wait_file "$conversations" "\[bob\]: $1\$" 30 "alice did not get bob's '$1'"
  if grep -q "NOT DELIVERED.*$1\|$1.*NOT DELIVERED" "$bob_dir/bob.out"; then e2e_fail "bob was told '$1' was not delivered"; fi
}

e2e_start_display
e2e_client_start
window=$E2E_WINDOW
e2e_log_in alice alice-pass

# ---- on the lobby, without opening any chat -------------------------------------------------------------
bob_sees_presence ONLINE 15
e2e_wait_file "$widgets" '^note link connected over TLS$' 10 "the lobby does not say the link is up"
bob_reaches_alice "hello lobby"
grep -qx 'screen lobby' "$widgets" || e2e_fail "alice left the lobby when bob's text came"
e2e_wait_file "$widgets" '^note unread bob$' 10 "the lobby does not mark bob's unread text"
import -window "$window" "$shots/reachable_lobby_unread.png"
e2e_click "unread bob"
e2e_wait_screen chat
e2e_wait_file "$widgets" '^note shown bob$' 10 "the chat screen does not show bob's conversation"
import -window "$window" "$shots/reachable_chat_opened_from_lobby.png"

# ---- from the chat back to the lobby: still reachable ---------------------------------------------------
e2e_click "Back to lobby"
e2e_wait_screen lobby
bob_reaches_alice "back on the lobby"
bob_sees_presence ONLINE 5

# ---- Disconnect ends bob's conversation only ------------------------------------------------------------
e2e_click "Recipient Username"
e2e_type bob
e2e_click Connect
e2e_wait_screen chat
e2e_click Disconnect
e2e_wait_screen lobby
e2e_wait_file "$bob_dir/bob.out" 'alice disconnected' 20 "bob was not told alice ended the conversation"
e2e_wait_file "$widgets" '^note link connected over TLS$' 10 "Disconnect took the relay link down"
bob_sees_presence ONLINE 5
bob_reaches_alice "after disconnect"
import -window "$window" "$shots/reachable_after_disconnect.png"

# ---- the server restarts while alice sits on the lobby --------------------------------------------------
kill "$server_pid"
for _ in $(seq 1 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
e2e_wait_file "$widgets" '^note link reconnecting in [0-9]+ s' 20 "the lobby does not say it will reconnect"
import -window "$window" "$shots/reachable_reconnecting.png"
sleep 2
server_pid=$("$E2E_ROOT/scripts/server-start" "$work/server" "$work/server-2.log") || e2e_fail "server did not start again"
E2E_PIDS+=("$server_pid")
e2e_wait_file "$widgets" '^note link connected over TLS$' 40 "alice did not reconnect by herself"
bob /connect
e2e_wait_file "$bob_dir/bob.out" 'relay_sign_pub.key loaded successfully' 20 "bob did not reconnect"
bob_sees_presence ONLINE 10
bob_reaches_alice "after the restart"
import -window "$window" "$shots/reachable_after_restart.png"

# ---- the operator resets her password: the old token is refused, and the client stops trying -------------
echo "alice-new-pass" | "$build/brindlewhisper-server" admin --data "$work/server" reset-password alice \
  >"$work/reset.out" 2>&1 || e2e_fail "the password reset failed: $(cat "$work/reset.out")"
refused='^note link not connected \(Authentication failed; please log in again\.\)$'
e2e_wait_file "$widgets" "$refused" 30 "the lobby does not say the relay refused the old token"
import -window "$window" "$shots/reachable_refused.png"
for _ in $(seq 1 25); do
  grep -Eq "$refused" "$widgets" || e2e_fail "the client tried the refused token again: $(grep '^note link' "$widgets")"
  sleep 0.2
done

# ---- Log Out ends the link for good ---------------------------------------------------------------------
e2e_click "Log Out"
e2e_wait_screen login
bob_sees_presence OFFLINE 10
bob /quit
echo "reachable_while_logged_in: reachable on the lobby, after Back to lobby, after Disconnect and after a server restart"
