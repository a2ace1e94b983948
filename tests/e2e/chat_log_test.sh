#!/usr/bin/env bash
# tests/e2e/chat_log_test.sh BUILD_DIR — encrypted chat logs in the real client: alice logs in, unlocks the
# logs, chats with bob (a brindle-peer) and closes the window; after a restart a mistyped log password is
# refused and leaves the log as it was, the right one unlocks, and connecting to bob brings the old
# conversation back. The log file on disk holds none of it in the clear. Needs the client's widget and
# conversation dumps (brindlewhisper-test, or a client configured with BRINDLE_TEST_HOOKS); the server runs
# on the ports the client was built for.
set -euo pipefail
build=$(cd "${1:?usage: chat_log_test.sh BUILD_DIR}" && pwd)
source "$(dirname "$0")/lib.sh"
trap e2e_cleanup EXIT

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
# The client that writes its widget dump: the separate test variant when the build has one, else the
# client itself built with the hooks.
client_binary=$build/brindlewhisper-test
if [ ! -x "$client_binary" ]; then
  [ "$(cache_value BRINDLE_TEST_HOOKS)" = "ON" ] || e2e_fail "the client must be built with BRINDLE_TEST_HOOKS=ON"
  client_binary=$build/brindlewhisper
fi
export BRINDLE_BUILD_DIR=$build
export BRINDLE_LOCAL_RELAY_PORT=$(cache_value BRINDLE_RELAY_PORT)
export BRINDLE_LOCAL_HTTPS_PORT=$(cache_value BRINDLE_WEB_PORT)
for tool in "$client_binary" "$build/brindlewhisper-server" "$build/brindle-peer"; do
  [ -x "$tool" ] || e2e_fail "$tool is not built"
done
[ -d "$build/assets/fonts" ] || "$E2E_ROOT/scripts/make-assets" "$build" >/dev/null 2>&1 || e2e_fail "no assets"

work="$build/e2e-chat-log"
rm -rf "$work"
mkdir -p "$work"
shots="$build/screenshots"
mkdir -p "$shots"

server=$("$E2E_ROOT/scripts/server-start" "$work/server" "$work/server.log") || e2e_fail "server did not start"
E2E_PIDS+=("$server")
profile=$("$E2E_ROOT/scripts/profile" "$work/alice" "$work/server")
bob_dir=$("$E2E_ROOT/scripts/profile" "$work/bob" "$work/server")
# Lines are logged only with "save chats" on; skipping the boot animation saves five seconds per start.
printf '{"save_chats": 1, "skip_boot": true}' >"$profile/config.json"
touch "$profile/test_dump.enabled"

peer_args=(--relay-host 127.0.0.1 --relay-port "$BRINDLE_LOCAL_RELAY_PORT" --web-host localhost
           --web-port "$BRINDLE_LOCAL_HTTPS_PORT" --ca ca.crt)
# alice's account: brindle-peer signs up, logs in and leaves at once.
(cd "$bob_dir" && echo /quit | timeout 60 "$build/brindle-peer" alice alice-pass "${peer_args[@]}" \
   >"$work/alice-signup.out" 2>&1) || e2e_fail "could not sign alice up"

# bob stays connected for the whole test and takes commands through a pipe.
mkfifo "$work/bob.in"
(cd "$bob_dir" && exec "$build/brindle-peer" bob bob-pass "${peer_args[@]}" <"$work/bob.in" >"$work/bob.out" 2>&1) &
E2E_PIDS+=("$!")
exec 7>"$work/bob.in"
bob() { echo "$*" >&7; }

# wait_for FILE PATTERN SECONDS WHAT — waits until a line of FILE matches the extended regular expression.
wait_for() {
  for _ in $(seq 1 $(($3 * 5))); do
    grep -Eq -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.2
  done
  e2e_fail "$4 (no line matching '$2' in $(basename "$1") within $3 s)"
}

wait_for "$work/bob.out" 'relay_sign_pub.key loaded successfully' 30 "bob did not connect"
e2e_start_display

client=
window=
start_client() {
  (cd "$profile" && SDL_AUDIODRIVER=dummy exec "$client_binary" >>"$work/client.out" 2>&1) &
  client=$!
  E2E_PIDS+=("$client")
  window=$(e2e_wait_window Brindlewhisper 60) || e2e_fail "no window titled Brindlewhisper"
}

stop_client() {
  "$E2E_ROOT/scripts/x11-close-window" "$window"
  for _ in $(seq 1 100); do kill -0 "$client" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$client" 2>/dev/null && e2e_fail "the client did not end after its window was closed"
  # The exit status belongs to the shutdown tests; here it is only reported, so this test stays about logs.
  local status=0
  wait "$client" || status=$?
  [ "$status" -eq 0 ] || echo "chat_log: note: the client ended with status $status (see $work/client.out)" >&2
}

# Where the last frame drew an item: "X Y" from the client's widget dump.
item_position() { sed -n "s/^item $1|//p" "$profile/test_widgets.txt" 2>/dev/null | head -1; }

click() {
  local pos
  for _ in $(seq 1 50); do pos=$(item_position "$1"); [ -n "$pos" ] && break; sleep 0.2; done
  [ -n "$pos" ] || e2e_fail "no item '$1' on screen"
  # shellcheck disable=SC2086
  xdotool mousemove --window "$window" $pos click 1
  sleep 0.3
}

type_text() { xdotool type --delay 40 "$1"; sleep 0.3; }

# Ctrl+A in the focused field, so typing replaces what is there (the log-in name is pre-filled).
select_all() { xdotool keydown ctrl keydown a; sleep 0.1; xdotool keyup a keyup ctrl; sleep 0.2; }

press_enter() { xdotool keydown Return; sleep 0.1; xdotool keyup Return; sleep 0.3; }

wait_screen() { wait_for "$profile/test_widgets.txt" "^screen $1\$" "${2:-30}" "screen $1 did not show"; }

log_in() {
  wait_screen signup
  click "Proceed to Login"
  wait_screen login
  click Username
  select_all
  type_text alice
  click Password
  type_text alice-pass
  click "Log In"
  wait_screen lobby 60
}

unlock_logs() {
  click "Log Password"
  type_text "$1"
  click "Unlock Logs"
}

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

bob /to alice knock knock        # the first line to a peer becomes the key offer
wait_for "$work/bob.out" 'Encrypted session established with alice' 30 "no key answer from alice"
bob /to alice hello from bob
wait_for "$profile/test_conversations.txt" 'hello from bob' 30 "alice did not get bob's line"
click InputBox
type_text "hi bob, alice here"
press_enter
wait_for "$work/bob.out" 'hi bob, alice here' 30 "bob did not get alice's line"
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
wait_for "$profile/test_conversations.txt" '\[YOU\]: hi bob, alice here' 20 "alice's own old line is not back"
import -window "$window" "$shots/chat_log_after_restart.png"
stop_client
bob /quit
echo "chat_log: unlocked, chatted, refused a mistyped password, old conversation back after a restart"
