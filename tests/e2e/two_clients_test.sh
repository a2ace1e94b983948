#!/usr/bin/env bash
# tests/e2e/two_clients_test.sh BUILD_DIR — two real clients, each in its own virtual display, against the
# real server on loopback, driven like a user with the mouse and keyboard: alice and bob sign up and log in,
# alice adds bob and sees him ONLINE once he is connected, they exchange sealed messages, and both post
# to a chat room and see each other's post. Screenshots of every screen go to BUILD_DIR/screenshots/.
#
# It runs the test build of the client, brindlewhisper-test, which writes the places of its buttons
# (test_widgets.txt) and its conversations (test_conversations.txt) into its working folder.
set -uo pipefail

BUILD=$(cd "${1:?usage: two_clients_test.sh BUILD_DIR}" && pwd)
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export BRINDLE_BUILD_DIR=$BUILD
source "$ROOT/scripts/config.sh"

SHOTS=$BUILD/screenshots
WORK=$(mktemp -d /tmp/brindle-e2e-XXXXXX)
STARTED_PIDS=()
declare -A DISP WIN DIR CLIENT_PID

log() { echo "[e2e $(date +%H:%M:%S)] $*"; }

cleanup() {
  local pid
  for pid in "${CLIENT_PID[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${STARTED_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  sleep 0.5
  for pid in "${CLIENT_PID[@]}" "${STARTED_PIDS[@]}"; do kill -9 "$pid" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  local name
  for name in "${!DIR[@]}"; do
    echo "--- $name: test_widgets.txt" >&2; cat "${DIR[$name]}/test_widgets.txt" >&2 2>/dev/null
    echo "--- $name: test_conversations.txt" >&2; cat "${DIR[$name]}/test_conversations.txt" >&2 2>/dev/null
    echo "--- $name: client output" >&2; tail -n 20 "${DIR[$name]}/client.log" >&2 2>/dev/null
    [ -n "${WIN[$name]:-}" ] && DISPLAY=":${DISP[$name]}" import -window "${WIN[$name]}" "$SHOTS/failure-$name.png" 2>/dev/null
  done
  echo "--- server log" >&2; tail -n 20 "$WORK/server.log" >&2 2>/dev/null
  exit 1
}

# [SECTION] Preconditions

for tool in xdotool import Xvfb xdpyinfo; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps)"
done
for binary in brindlewhisper-test brindlewhisper-server; do
  [ -x "$BUILD/$binary" ] || fail "$BUILD/$binary is not built"
done
if [ ! -f "$BUILD/assets/fonts/NotoSans-VariableFont_wdth,wght.ttf" ]; then
  "$ROOT/scripts/make-assets" "$BUILD" >/dev/null 2>&1 || fail "assets could not be made (scripts/make-assets)"
fi
if ss -ltn 2>/dev/null | grep -Eq "[:.]($LOCAL_RELAY_PORT|$LOCAL_HTTPS_PORT)\s"; then
  fail "port $LOCAL_RELAY_PORT or $LOCAL_HTTPS_PORT is already in use (a local server left running?);" \
       "the client is built for these ports, so this test needs them free"
fi
mkdir -p "$SHOTS"

# [SECTION] Driving one client

xdo() { DISPLAY=":${DISP[$1]}" xdotool "${@:2}"; }

# The click point of a named button or field in the client's latest frame, "X Y", or nothing.
item_xy() { grep -m1 -F "item $2|" "${DIR[$1]}/test_widgets.txt" 2>/dev/null | cut -d'|' -f2; }

wait_for_item() {  # CLIENT NAME [TENTHS]
  local i
  for i in $(seq 1 "${3:-150}"); do
    [ -n "$(item_xy "$1" "$2")" ] && return 0
    sleep 0.1
  done
  fail "$1: '$2' never appeared on screen"
}

wait_for_screen() {  # CLIENT SCREEN [TENTHS]
  local i
  for i in $(seq 1 "${3:-150}"); do
    grep -qx "screen $2" "${DIR[$1]}/test_widgets.txt" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "$1: the $2 screen never showed"
}

# True once FILE (test_widgets.txt or test_conversations.txt) of CLIENT holds TEXT, within TENTHS.
saw_text() {  # CLIENT FILE TEXT [TENTHS]
  local i
  for i in $(seq 1 "${4:-100}"); do
    grep -qF -- "$3" "${DIR[$1]}/$2" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

click() {  # CLIENT NAME
  wait_for_item "$1" "$2"
  local x y
  read -r x y <<<"$(item_xy "$1" "$2")"
  xdo "$1" mousemove --window "${WIN[$1]}" "$x" "$y" click 1
  sleep 0.4
}

type_into() {  # CLIENT FIELD TEXT
  click "$1" "$2"
  xdo "$1" type --delay 40 -- "$3"
  sleep 0.4
}

press_enter() {  # CLIENT — key-down and key-up in different frames, or the press can be lost
  xdo "$1" keydown Return
  sleep 0.15
  xdo "$1" keyup Return
  sleep 0.4
}

screenshot() {  # CLIENT FILE
  DISPLAY=":${DISP[$1]}" import -window "${WIN[$1]}" "$SHOTS/$2" || fail "screenshot $2 failed"
}

start_client() {  # NAME
  local name=$1 n pid
  read -r n pid <<<"$("$ROOT/scripts/xvfb-start")" || fail "no virtual display for $name"
  [ -n "$pid" ] || fail "no virtual display for $name"
  STARTED_PIDS+=("$pid")
  DISP[$name]=$n
  DIR[$name]=$("$ROOT/scripts/profile" "$WORK/$name" "$WORK/server")
  # No boot animation; the CRT colours; effects off so an idle client waits for input instead of animating.
  echo '{"skip_boot": true, "screen_effects": false, "theme": 1}' >"${DIR[$name]}/config.json"
  (cd "${DIR[$name]}" && DISPLAY=":$n" SDL_AUDIODRIVER=dummy exec "$BUILD/brindlewhisper-test" >client.log 2>&1) &
  CLIENT_PID[$name]=$!
  WIN[$name]=$(DISPLAY=":$n" timeout 20 xdotool search --sync --name '^Brindlewhisper$' | head -n 1)
  [ -n "${WIN[$name]}" ] || fail "$name: no Brindlewhisper window appeared"
  wait_for_screen "$name" signup
  log "$name: client up on display :$n"
}

sign_up_and_log_in() {  # NAME PASSWORD [SHOT_PREFIX]
  local name=$1 password=$2
  type_into "$name" "New Username" "$name"
  type_into "$name" "New Password" "$password"
  [ "${3:-}" = shots ] && screenshot "$name" signup.png
  click "$name" "Create Account"
  wait_for_screen "$name" login 300
  # The log-in form already holds the name of the account just made.
  saw_text "$name" test_widgets.txt "note result Account $name created" 100 || fail "$name: no word that the account was made"
  type_into "$name" "Password" "$password"
  [ "${3:-}" = shots ] && screenshot "$name" login.png
  click "$name" "Log In"
  wait_for_screen "$name" lobby 300
  log "$name: signed up and logged in"
}

# [SECTION] The run

server_pid=$("$ROOT/scripts/server-start" "$WORK/server" "$WORK/server.log") || fail "the server did not start"
STARTED_PIDS+=("$server_pid")
log "server $server_pid listening on $LOCAL_RELAY_PORT / $LOCAL_HTTPS_PORT"

start_client alice
start_client bob
sign_up_and_log_in alice "alice-password" shots
screenshot alice lobby.png
# This build reaches the relay over TLS as soon as the user is logged in, and the lobby says so.
saw_text alice test_widgets.txt "note link connected over TLS" 50 || fail "alice: the lobby does not show the TLS relay link up"
sign_up_and_log_in bob "bob-password"

# alice adds bob: he is in her list.
click alice "Open Contact List"
type_into alice "Add Contact" bob
click alice "Add"
saw_text alice test_widgets.txt "note contact bob " 50 || fail "alice: bob did not appear in her contact list"
click alice "Close"

# bob connects to alice; he is on the relay since his log-in, so alice's re-opened list shows him ONLINE.
type_into bob "Recipient Username" alice
click bob "Connect"
wait_for_screen bob chat 200
click alice "Open Contact List"
saw_text alice test_widgets.txt "note contact bob ONLINE" 50 || fail "alice: bob is not ONLINE in her contact list"
screenshot alice contacts.png
log "alice sees bob ONLINE"

# alice picks bob from the list and connects.
click alice "contact bob"
click alice "Connect"
wait_for_screen alice chat 200

# The first message starts the key exchange and follows once the session is up: typed once, it arrives once.
type_into alice "InputBox" "hello bob"
press_enter alice
saw_text bob test_conversations.txt "[alice]: hello bob" 100 || fail "bob never received alice's first message"
[ "$(grep -c -F -- "[alice]: hello bob" "${DIR[bob]}/test_conversations.txt" 2>/dev/null)" -le 1 ] ||
  fail "bob got alice's first message more than once"
log "bob received alice's message"

type_into bob "InputBox" "hi alice, bob here"
click bob "Send"
saw_text alice test_conversations.txt "[bob]: hi alice, bob here" 50 || fail "alice never received bob's reply"
saw_text alice test_conversations.txt "[alice]: hello bob" 1 || fail "alice's own line is missing"
! grep -qF -- "[alice]: hello bob [waiting]" "${DIR[alice]}/test_conversations.txt" ||
  fail "alice's line still shows as waiting after it went out"
sleep 0.5
screenshot bob chat.png
log "alice received bob's reply"

# Both go back to the lobby and into the chat rooms.
click alice "Disconnect"
wait_for_screen alice lobby 100
if ! saw_text bob test_widgets.txt "screen lobby" 30; then click bob "Disconnect"; fi
wait_for_screen bob lobby 100
click alice "Global Chatroom"
click bob "Global Chatroom"
type_into alice "chatroom_input" "hi room from alice"
press_enter alice
type_into bob "chatroom_input" "hi room from bob"
click bob "Send"
for name in alice bob; do
  for text in "alice: hi room from alice" "bob: hi room from bob"; do
    saw_text "$name" test_conversations.txt "$text" 100 || fail "$name does not see '$text' in the chat room"
  done
done
sleep 0.5
screenshot alice chatroom.png
log "both see both chat-room posts"

# Closing the windows ends both programs normally.
for name in alice bob; do
  DISPLAY=":${DISP[$name]}" "$ROOT/scripts/x11-close-window" "${WIN[$name]}" || fail "$name: could not close the window"
done
for name in alice bob; do
  for _ in $(seq 1 100); do kill -0 "${CLIENT_PID[$name]}" 2>/dev/null || break; sleep 0.1; done
  kill -0 "${CLIENT_PID[$name]}" 2>/dev/null && fail "$name did not quit after its window was closed"
  wait "${CLIENT_PID[$name]}"
  status=$?
  [ "$status" = 0 ] || fail "$name exited with status $status"
  unset "CLIENT_PID[$name]"
done
log "PASS (screenshots in $SHOTS)"
