#!/usr/bin/env bash
# tests/e2e/file_transfer_test.sh BUILD_DIR — files through the real client's transfer panel: bob, in a real
# window, picks a file with "Send File" and the picker; alice (a brindle-peer) accepts it, the file lands in
# her Downloads/ byte for byte and bob's bar reaches "Complete". Then alice offers one back, bob's "Incoming
# File Offer" dialog opens, he presses Accept and the file is in his Downloads/. Screenshots go to
# BUILD_DIR/screenshots/. Needs a build with BRINDLE_TEST_HOOKS; the server runs on the ports the client
# was built for.
set -euo pipefail
build=$(cd "${1:?usage: file_transfer_test.sh BUILD_DIR}" && pwd)
source "$(dirname "$0")/lib.sh"
trap e2e_cleanup EXIT

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
[ "$(cache_value BRINDLE_TEST_HOOKS)" = "ON" ] || e2e_fail "the client must be built with BRINDLE_TEST_HOOKS=ON"
export BRINDLE_BUILD_DIR=$build
export BRINDLE_LOCAL_RELAY_PORT=$(cache_value BRINDLE_RELAY_PORT)
export BRINDLE_LOCAL_HTTPS_PORT=$(cache_value BRINDLE_WEB_PORT)
for tool in brindlewhisper brindlewhisper-server brindle-peer; do
  [ -x "$build/$tool" ] || e2e_fail "$build/$tool is not built"
done
if [ ! -f "$build/assets/fonts/NotoSans-VariableFont_wdth,wght.ttf" ]; then
  "$E2E_ROOT/scripts/make-assets" "$build" >/dev/null 2>&1 || e2e_fail "assets could not be made"
fi

work="$build/e2e-file-transfer"
rm -rf "$work"
mkdir -p "$work"
shots="$build/screenshots"
mkdir -p "$shots"

server=$("$E2E_ROOT/scripts/server-start" "$work/server" "$work/server.log") || e2e_fail "server did not start"
E2E_PIDS+=("$server")
profile=$("$E2E_ROOT/scripts/profile" "$work/bob" "$work/server")
alice_dir=$("$E2E_ROOT/scripts/profile" "$work/alice" "$work/server")
printf '{"skip_boot": true}' >"$profile/config.json"
touch "$profile/test_dump.enabled"

peer_args=(--relay-host 127.0.0.1 --relay-port "$BRINDLE_LOCAL_RELAY_PORT" --web-host localhost
           --web-port "$BRINDLE_LOCAL_HTTPS_PORT" --ca ca.crt)
# bob's account: brindle-peer signs up, logs in and leaves at once; the window logs in with it.
(cd "$alice_dir" && echo /quit | timeout 60 "$build/brindle-peer" bob bob-pass "${peer_args[@]}" \
   >"$work/bob-signup.out" 2>&1) || e2e_fail "could not sign bob up"

# alice stays connected for the whole test and takes commands through a pipe.
mkfifo "$work/alice.in"
(cd "$alice_dir" && exec "$build/brindle-peer" alice alice-pass "${peer_args[@]}" <"$work/alice.in" \
   >"$work/alice.out" 2>&1) &
E2E_PIDS+=("$!")
exec 7>"$work/alice.in"
alice() { echo "$*" >&7; }

# wait_for FILE PATTERN SECONDS WHAT — waits until a line of FILE matches the extended regular expression.
wait_for() {
  for _ in $(seq 1 $(($3 * 10))); do
    grep -Eq -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  e2e_fail "$4 (no line matching '$2' in $(basename "$1") within $3 s)"
}

wait_for "$work/alice.out" 'relay_sign_pub.key loaded successfully' 30 "alice did not connect"
e2e_start_display

(cd "$profile" && SDL_AUDIODRIVER=dummy exec "$build/brindlewhisper" >"$work/client.out" 2>&1) &
client=$!
E2E_PIDS+=("$client")
window=$(e2e_wait_window Brindlewhisper 60) || e2e_fail "no window titled Brindlewhisper"

# Where the last frame drew an item: "X Y" from the client's widget dump.
item_position() { grep -m1 -F "item $1|" "$profile/test_widgets.txt" 2>/dev/null | cut -d'|' -f2; }

click() {
  local pos
  for _ in $(seq 1 50); do pos=$(item_position "$1"); [ -n "$pos" ] && break; sleep 0.2; done
  [ -n "$pos" ] || e2e_fail "no item '$1' on screen"
  # shellcheck disable=SC2086
  xdotool mousemove --window "$window" $pos click 1
  sleep 0.3
}

type_text() { xdotool type --delay 40 "$1"; sleep 0.3; }
select_all() { xdotool keydown ctrl keydown a; sleep 0.1; xdotool keyup a keyup ctrl; sleep 0.2; }
wait_screen() { wait_for "$profile/test_widgets.txt" "^screen $1\$" "${2:-30}" "screen $1 did not show"; }

# ---- bob logs in and opens a conversation with alice; the first line from alice sets up the session ----
wait_screen signup
click "Proceed to Login"
wait_screen login
click Username
select_all
type_text bob
click Password
type_text bob-pass
click "Log In"
wait_screen lobby 60
click "Recipient Username"
type_text alice
click Connect
wait_screen chat 60
alice /to bob knock knock
wait_for "$work/alice.out" 'Encrypted session established with bob' 30 "no key answer from bob"

# ---- bob sends a file through the picker; alice accepts it ---------------------------------------------
head -c 300000 /dev/urandom >"$profile/0_e2e_outgoing.bin"
click "Send File"
click "picker 0_e2e_outgoing.bin"
import -window "$window" "$shots/file_transfer_picker.png"
click "picker Choose"
wait_for "$work/alice.out" '^\[FILE_OFFER\] bob 0_e2e_outgoing.bin 300000 application/octet-stream$' 30 \
  "alice got no offer"
alice /accept bob 0_e2e_outgoing.bin
wait_for "$work/alice.out" 'File received and saved as Downloads/0_e2e_outgoing.bin$' 30 "alice did not save the file"
# The bar shows "Complete" for three seconds after the last chunk went out.
wait_for "$profile/test_widgets.txt" '^note transfer Sending file: 0_e2e_outgoing.bin 100%$' 10 \
  "bob's progress bar did not reach 100 %"
import -window "$window" "$shots/file_transfer_sent.png"
[ "$(sha256sum <"$profile/0_e2e_outgoing.bin")" = "$(sha256sum <"$alice_dir/Downloads/0_e2e_outgoing.bin")" ] ||
  e2e_fail "the file alice saved differs from bob's"

# ---- alice offers a file back; bob accepts it in the dialog --------------------------------------------
head -c 120000 /dev/urandom >"$alice_dir/from_alice.png"
alice /file bob from_alice.png
wait_for "$profile/test_widgets.txt" '^item Accept\|' 30 "bob's offer dialog did not open"
sleep 0.3
import -window "$window" "$shots/file_transfer_offer.png"
click Accept
for _ in $(seq 1 100); do [ -f "$profile/Downloads/from_alice.png" ] && break; sleep 0.1; done
wait_for "$profile/test_widgets.txt" '^note transfer Receiving file: from_alice.png 100%$' 10 \
  "bob's download bar did not reach 100 %"
import -window "$window" "$shots/file_transfer_received.png"
[ "$(sha256sum <"$alice_dir/from_alice.png")" = "$(sha256sum <"$profile/Downloads/from_alice.png")" ] ||
  e2e_fail "the file bob saved differs from alice's"

"$E2E_ROOT/scripts/x11-close-window" "$window"
for _ in $(seq 1 100); do kill -0 "$client" 2>/dev/null || break; sleep 0.1; done
alice /quit
echo "file_transfer: picked, offered, accepted and saved both ways; bars reached Complete"
