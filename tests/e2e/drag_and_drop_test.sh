#!/usr/bin/env bash
# tests/e2e/drag_and_drop_test.sh BUILD_DIR — files dropped onto the real window over XDND (xdnd_drop.py plays
# the file manager): a drop on the lobby sends nothing and says where to drop; on the chat screen a dropped
# file is offered to the conversation shown, as "Send File" would, and bob (a brindle-peer) accepts and saves
# it byte for byte; a dropped folder and a file over 12 MiB are refused with Send File's own messages and
# offer nothing. Screenshots go to BUILD_DIR/screenshots/.
set -euo pipefail
build=$(cd "${1:?usage: drag_and_drop_test.sh BUILD_DIR}" && pwd)
source "$(dirname "$0")/lib.sh"
trap e2e_cleanup EXIT

e2e_begin "$build" drag-and-drop
shots=$E2E_SHOTS
E2E_PROFILE=$(e2e_profile alice)
profile=$E2E_PROFILE
bob_dir=$(e2e_profile bob)
printf '{"skip_boot": true}' >"$profile/config.json"
widgets=$profile/test_widgets.txt

e2e_peer_account alice alice-pass "$bob_dir"
e2e_peer_start bob bob-pass "$bob_dir"
bob() { echo "$*" >&7; }
e2e_start_display
e2e_client_start
window=$E2E_WINDOW
drop() { /usr/bin/python3 "$E2E_ROOT/tests/e2e/xdnd_drop.py" "$window" "$@" || e2e_fail "the window did not take the drop of $*"; }
notice() { e2e_wait_file "$widgets" "^note notification $(printf '%s' "$1" | sed 's/[][\.*^$]/\\&/g')" 10 "$2"; }

mkdir -p "$E2E_WORK/files/a folder"
head -c 200000 /dev/urandom >"$E2E_WORK/files/dropped photo.bin"
truncate -s $((12 * 1024 * 1024 + 1)) "$E2E_WORK/files/too big.bin"

# ---- a drop on the lobby: nothing is sent, the user is told where to drop -------------------------------
e2e_log_in alice alice-pass
drop "$E2E_WORK/files/dropped photo.bin"
notice "[SYSTEM]: To send a file, open the conversation and drop the file onto the chat screen." \
  "a drop on the lobby did not say where to drop"

# ---- on the chat screen: offered to the conversation shown ---------------------------------------------------
e2e_connect_to bob
bob /to alice knock knock
e2e_wait_file "$bob_dir/bob.out" 'Encrypted session established with alice' 30 "no session between alice and bob"
drop "$E2E_WORK/files/dropped photo.bin"
e2e_wait_file "$bob_dir/bob.out" '^\[FILE_OFFER\] alice dropped photo.bin 200000 application/octet-stream$' 30 \
  "bob got no offer of the dropped file"
bob /accept alice "dropped photo.bin"
e2e_wait_file "$bob_dir/bob.out" 'File received and saved as Downloads/dropped photo.bin$' 30 "bob did not save the dropped file"
cmp -s "$E2E_WORK/files/dropped photo.bin" "$bob_dir/Downloads/dropped photo.bin" || e2e_fail "the file bob saved differs"
import -window "$window" "$shots/drag_and_drop_sent.png"

# ---- the same checks as Send File: a folder and a file over the limit are refused --------------------------
drop "$E2E_WORK/files/a folder"
notice "[SYSTEM]: Failed to open file: $E2E_WORK/files/a folder" "a dropped folder was not refused"
drop "$E2E_WORK/files/too big.bin"
notice "[SYSTEM]: File too large. Max size is 12 MB." "a file over 12 MiB was not refused"
sleep 1
if grep -E '^\[FILE_OFFER\] alice (a folder|too big)' "$bob_dir/bob.out"; then e2e_fail "a refused drop reached bob"; fi
bob /quit
echo "drag_and_drop: lobby drop told where to drop; chat drop offered and saved; folder and 12 MiB+1 refused"
