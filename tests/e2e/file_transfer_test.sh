#!/usr/bin/env bash
# tests/e2e/file_transfer_test.sh BUILD_DIR — files through the real client's transfer panel: bob, in a real
# window, picks a file with "Send File" and the picker; alice (a brindle-peer) accepts it, the file lands in
# her Downloads/ byte for byte and bob's bar reaches "Complete". Then alice offers one back, bob's "Incoming
# File Offer" dialog opens, he presses Accept and the file is in his Downloads/. Screenshots go to
# BUILD_DIR/screenshots/. Runs the test build (brindlewhisper-test, which writes its widget positions); the
# server runs on the ports the client was built for.
set -euo pipefail
build=$(cd "${1:?usage: file_transfer_test.sh BUILD_DIR}" && pwd)
source "$(dirname "$0")/lib.sh"
trap e2e_cleanup EXIT

e2e_begin "$build" file-transfer
work=$E2E_WORK
shots=$E2E_SHOTS
E2E_PROFILE=$(e2e_profile bob)
profile=$E2E_PROFILE
alice_dir=$(e2e_profile alice)
printf '{"skip_boot": true}' >"$profile/config.json"

# bob's account is made by a brindle-peer; the window logs in with it. alice stays connected throughout.
e2e_peer_account bob bob-pass "$alice_dir"
e2e_peer_start alice alice-pass "$alice_dir"
alice() { echo "$*" >&7; }
wait_for() { e2e_wait_file "$@"; }
click() { e2e_click "$1"; }

e2e_start_display
# The picker opens in the home folder, which here is the profile with the file to send.
HOME=$profile e2e_client_start
window=$E2E_WINDOW
client=$E2E_CLIENT

# ---- bob logs in and opens a conversation with alice; the first line from alice sets up the session ----
e2e_log_in bob bob-pass
click "Recipient Username"
e2e_type alice
click Connect
e2e_wait_screen chat 60
alice /to bob knock knock
wait_for "$alice_dir/alice.out" 'Encrypted session established with bob' 30 "no key answer from bob"

# ---- bob sends a file through the picker; alice accepts it ---------------------------------------------
head -c 300000 /dev/urandom >"$profile/0_e2e_outgoing.bin"
click "Send File"
click "picker 0_e2e_outgoing.bin"
import -window "$window" "$shots/file_transfer_picker.png"
click "picker Choose"
wait_for "$alice_dir/alice.out" '^\[FILE_OFFER\] bob 0_e2e_outgoing.bin 300000 application/octet-stream$' 30 \
  "alice got no offer"
alice /accept bob 0_e2e_outgoing.bin
wait_for "$alice_dir/alice.out" 'File received and saved as Downloads/0_e2e_outgoing.bin$' 30 "alice did not save the file"
# The bar shows "Complete" for three seconds after the last chunk went out.
wait_for "$profile/test_widgets.txt" '^note transfer Sending file: 0_e2e_outgoing.bin 100%$' 10 \
  "bob's progress bar did not reach 100 %"
import -window "$window" "$shots/file_transfer_sent.png"
# The bar and its line must not push "Send File" (the last row) out of the window.
read -r _ _ _ chat_h <<<"$(sed -n 's/^window Chat|//p' "$profile/test_widgets.txt")"
read -r _ send_file_y <<<"$(sed -n 's/^item Send File|//p' "$profile/test_widgets.txt")"
[ -n "$chat_h" ] && [ "$send_file_y" -lt "$chat_h" ] || e2e_fail "Send File (y=$send_file_y) is below the chat window ($chat_h px)"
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
