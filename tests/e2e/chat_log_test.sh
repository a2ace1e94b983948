#!/usr/bin/env bash
# tests/e2e/chat_log_test.sh BUILD_DIR — encrypted chat logs in the real client: alice logs in, unlocks the
# logs, chats with bob (a brindle-peer) and closes the window; after a restart a mistyped log password is
# refused and leaves the log as it was, the right one unlocks, and connecting to bob brings the old
# conversation back. The log file on disk holds none of it in the clear. Needs the client's widget and
# conversation dumps (brindlewhisper-test); the server runs on the ports the client was built for.
set -euo pipefail
build=$(cd "${1:?usage: chat_log_test.sh BUILD_DIR}" && pwd)
source "$(dirname "$0")/lib.sh"
trap e2e_cleanup EXIT

e2e_begin "$build" chat-log
work=$E2E_WORK
shots=$E2E_SHOTS
E2E_PROFILE=$(e2e_profile alice)
profile=$E2E_PROFILE
bob_dir=$(e2e_profile bob)
# Lines are logged only with "save chats" on; skipping the boot animation saves five seconds per start.
printf '{"save_chats": 1, "skip_boot": true}' >"$profile/config.json"

# alice's account is made by a brindle-peer; bob stays connected for the whole test.
e2e_peer_account alice alice-pass "$bob_dir"
e2e_peer_start bob bob-pass "$bob_dir"
bob() { echo "$*" >&7; }
wait_for() { e2e_wait_file "$@"; }
click() { e2e_click "$1"; }
type_text() { e2e_type "$1"; }
press_enter() { e2e_key Return; }
wait_screen() { e2e_wait_screen "$@"; }
log_in() { e2e_log_in alice alice-pass; }

e2e_start_display

start_client() {
  e2e_client_start
  client=$E2E_CLIENT
  window=$E2E_WINDOW
}

stop_client() {
  "$E2E_ROOT/scripts/x11-close-window" "$window"
  for _ in $(seq 1 100); do kill -0 "$client" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$client" 2>/dev/null && e2e_fail "the client did not end after its window was closed"
  local status=0
  wait "$client" || status=$?
  [ "$status" -eq 0 ] || e2e_fail "the client ended with status $status (see $profile/client.out)"
}

unlock_logs() { e2e_unlock_logs "$1"; }

connect_to_bob() {
  click "Recipient Username"
  type_text bob
  click Connect
  wait_screen chat 60
}

# ---- first run: unlock, chat ------------------------------------------------------------------------
start_client
log_in
unlock_logs "horse staple battery"
wait_for "$profile/test_widgets.txt" '^note logs unlocked$' 20 "the logs did not unlock"
[ "$(wc -c <"$profile/logs/salt.bin")" -eq 16 ] || e2e_fail "logs/salt.bin does not hold 16 bytes"
connect_to_bob

bob /to alice knock knock        # the first line to a peer sets up the session, then follows
wait_for "$bob_dir/bob.out" 'Encrypted session established with alice' 30 "no key answer from alice"
bob /to alice hello from bob
wait_for "$profile/test_conversations.txt" 'hello from bob' 30 "alice did not get bob's line"
click InputBox
type_text "hi bob, alice here"
press_enter
wait_for "$bob_dir/bob.out" 'hi bob, alice here' 30 "bob did not get alice's line"
# Two logged lines (bob's and alice's own) plus the header: wait until the writers have appended them.
for _ in $(seq 1 50); do
  [ -f "$profile/logs/bob.log" ] && [ "$(wc -c <"$profile/logs/bob.log")" -ge 200 ] && break
  sleep 0.2
done
[ -f "$profile/logs/bob.log" ] || e2e_fail "no logs/bob.log was written"
if grep -aq 'hello from bob\|alice here' "$profile/logs/bob.log"; then e2e_fail "the log holds chat text in the clear"; fi
import -window "$window" "$shots/chat_log_first_run.png"
stop_client

# ---- second run: a mistyped password is refused, the right one brings the conversation back ----------
before=$(sha256sum <"$profile/logs/bob.log")
start_client
log_in
unlock_logs "horse staple batterY"
wait_for "$profile/test_widgets.txt" '^note log unlock: Wrong log password' 20 "a mistyped password was not refused"
[ "$(sha256sum <"$profile/logs/bob.log")" = "$before" ] || e2e_fail "a refused password changed the log"
unlock_logs "horse staple battery"
wait_for "$profile/test_widgets.txt" '^note logs unlocked$' 20 "the logs did not unlock the second time"
connect_to_bob
wait_for "$profile/test_conversations.txt" '\[bob\]: hello from bob' 20 "bob's old line is not back"
wait_for "$profile/test_conversations.txt" '\] \[alice\]: hi bob, alice here' 20 "alice's own old line is not back with her name"
import -window "$window" "$shots/chat_log_after_restart.png"
stop_client
bob /quit
echo "chat_log: unlocked, chatted, refused a mistyped password, old conversation back after a restart"
