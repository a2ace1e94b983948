#!/usr/bin/env bash
# tests/e2e/log_search_test.sh BUILD_DIR — the log search in the real window, searched twice as a user does:
# alice unlocks her logs, bob (a brindle-peer) sends two lines, alice searches for a word of the first;
# then she clicks the search field again (in the full-screen chat window) and searches for a word of the
# second. The second list must show its match in front of the chat window, and a click on the match must
# reach it. Screenshots go to BUILD_DIR/screenshots/.
set -euo pipefail
build=$(cd "${1:?usage: log_search_test.sh BUILD_DIR}" && pwd)
source "$(dirname "$0")/lib.sh"
trap e2e_cleanup EXIT

e2e_begin "$build" log-search
shots=$E2E_SHOTS
E2E_PROFILE=$(e2e_profile alice)
profile=$E2E_PROFILE
bob_dir=$(e2e_profile bob)
printf '{"save_chats": 1, "skip_boot": true}' >"$profile/config.json"
widgets=$profile/test_widgets.txt

e2e_peer_account alice alice-pass "$bob_dir"
e2e_peer_start bob bob-pass "$bob_dir"
bob() { echo "$*" >&7; }

e2e_start_display
e2e_client_start
window=$E2E_WINDOW
e2e_log_in alice alice-pass
e2e_unlock_logs "horse staple battery"
e2e_wait_file "$widgets" '^note logs unlocked$' 20 "the logs did not unlock"
e2e_click "Recipient Username"
e2e_type bob
e2e_click Connect
e2e_wait_screen chat 60

bob /to alice knock knock
e2e_wait_file "$bob_dir/bob.out" 'Encrypted session established with alice' 30 "no key answer from alice"
bob /to alice the apricot tree
bob /to alice a blueberry pie
e2e_wait_file "$profile/test_conversations.txt" 'blueberry pie' 30 "alice did not get bob's lines"
# The lines reach the log through its writer: wait until the log file holds all three.
for _ in $(seq 1 50); do
  [ -f "$profile/logs/bob.log" ] && [ "$(wc -c <"$profile/logs/bob.log")" -ge 300 ] && break
  sleep 0.2
done

# search_for WORD — clicks the search field as a user would (no select-all), types WORD and presses Enter.
search_for() {
  e2e_click logsearch
  e2e_type "$1"
  e2e_key Return
}

search_for apricot
e2e_wait_file "$widgets" '^note search for apricot: 1 matches$' 20 "the first search found nothing"
import -window "$window" "$shots/log_search_first.png"

# The second search starts with a click into the chat window, which holds the search field.
search_for blueberry
e2e_wait_file "$widgets" '^note search for blueberry: 1 matches$' 20 "the second search found nothing"
e2e_wait_file "$widgets" '^note search list in front$' 10 "the second search's list is hidden behind the chat window"
import -window "$window" "$shots/log_search_second.png"
# A click on the match reaches the list (not the chat window over it): the list closes.
e2e_click "match 0"
for _ in $(seq 1 25); do
  grep -q '^note search for' "$widgets" || break
  sleep 0.2
done
grep -q '^note search for' "$widgets" && e2e_fail "a click on the second search's match did not reach the list"
bob /quit
echo "log_search: a second search lists its match in front of the chat window, and the match can be opened"
