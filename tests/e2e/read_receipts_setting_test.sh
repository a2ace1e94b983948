#!/usr/bin/env bash
# tests/e2e/read_receipts_setting_test.sh BUILD_DIR — the "Send read receipts" switch in the real window: it
# shows on the chat screen, on for a profile whose config.json predates it; turning it off is kept in
# config.json at once and still off after the program restarts; turning it on again is kept too.
set -euo pipefail
build=$(cd "${1:?usage: read_receipts_setting_test.sh BUILD_DIR}" && pwd)
source "$(dirname "$0")/lib.sh"
trap e2e_cleanup EXIT

e2e_begin "$build" read-receipts-setting
E2E_PROFILE=$(e2e_profile alice)
profile=$E2E_PROFILE
peer_dir=$(e2e_profile peer)
# A file written before the setting existed.
printf '{"skip_boot": true, "theme": 1}' >"$profile/config.json"
e2e_peer_account alice alice-pass "$peer_dir"
e2e_start_display

to_chat_screen() {
  e2e_client_start
  e2e_log_in alice alice-pass
  e2e_connect_to bob
}

stop_client() {
  "$E2E_ROOT/scripts/x11-close-window" "$E2E_WINDOW"
  for _ in $(seq 1 100); do kill -0 "$E2E_CLIENT" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$E2E_CLIENT" 2>/dev/null && e2e_fail "the client did not end after its window was closed"
  wait "$E2E_CLIENT" || e2e_fail "the client ended with an error (see $profile/client.out)"
  rm -f "$profile/test_widgets.txt"  # the next run's frames, not this one's, are read from here on
}

setting_in_file() { grep -o '"send_read_receipts": [a-z]*' "$profile/config.json" || echo "(none)"; }

to_chat_screen
e2e_wait_file "$profile/test_widgets.txt" '^item Send read receipts\|' 10 "no \"Send read receipts\" switch on the chat screen"
e2e_wait_file "$profile/test_widgets.txt" '^note read receipts on$' 10 "read receipts are not on for an older config.json"
DISPLAY=$DISPLAY import -window "$E2E_WINDOW" "$E2E_SHOTS/read-receipts-on.png" 2>/dev/null || true

e2e_click "Send read receipts"
e2e_wait_file "$profile/test_widgets.txt" '^note read receipts off$' 10 "the switch did not turn off"
[ "$(setting_in_file)" = '"send_read_receipts": false' ] || e2e_fail "config.json holds $(setting_in_file), not false"
grep -q '"theme": 1' "$profile/config.json" || e2e_fail "the other settings were lost: $(cat "$profile/config.json")"

stop_client
to_chat_screen
e2e_wait_file "$profile/test_widgets.txt" '^note read receipts off$' 10 "read receipts came back on after a restart"
DISPLAY=$DISPLAY import -window "$E2E_WINDOW" "$E2E_SHOTS/read-receipts-off-after-restart.png" 2>/dev/null || true

e2e_click "Send read receipts"
e2e_wait_file "$profile/test_widgets.txt" '^note read receipts on$' 10 "the switch did not turn on again"
[ "$(setting_in_file)" = '"send_read_receipts": true' ] || e2e_fail "config.json holds $(setting_in_file), not true"
stop_client
echo "read receipts setting: shown, kept across a restart"
