#!/usr/bin/env bash
# tests/e2e/message_actions_test.sh BUILD_DIR — replies, reactions, edits and deletes in the real window with
# bob (a brindle-peer with prekeys) on the other side: bob answers and reacts to alice's line, and the window
# shows the quote above his reply and the reaction line under hers (screenshot); then alice uses the message
# menu (right-click) to reply, react and edit, and bob sees each; bob deletes his reply and the window
# shows it deleted, in the line and in the quote of alice's answer to it. Screenshots go to BUILD_DIR/screenshots/.
set -euo pipefail
build=$(cd "${1:?usage: message_actions_test.sh BUILD_DIR}" && pwd)
source "$(dirname "$0")/lib.sh"
trap e2e_cleanup EXIT

e2e_begin "$build" message-actions
shots=$E2E_SHOTS
E2E_PROFILE=$(e2e_profile alice)
profile=$E2E_PROFILE
bob_dir=$(e2e_profile bob)
printf '{"skip_boot": true}' >"$profile/config.json"
widgets=$profile/test_widgets.txt
thumbs=$(printf '\xF0\x9F\x91\x8D')

e2e_peer_account alice alice-pass "$bob_dir"
e2e_peer_start bob bob-pass "$bob_dir" --no-prekeys 0
bob() { echo "$*" >&7; }
# message_id CONVERSATION TEXT — the id bob's side printed for the message with TEXT.
message_id() {
  e2e_wait_file "$bob_dir/bob.out" "^\[MESSAGE\] $1 [0-9a-f]{32} (own|peer) $2\$" 30 "bob has no id for '$2'"
  sed -n "s/^\[MESSAGE\] $1 \([0-9a-f]\{32\}\) [a-z]* $2\$/\1/p" "$bob_dir/bob.out" | tail -1
}
# right_click ROW_PATTERN — a right-click on the first drawn row of the message view matching the pattern.
right_click() {
  local pos=
  for _ in $(seq 1 50); do
    pos=$(grep -E "^item row .*$1.*\|" "$widgets" 2>/dev/null | head -1 | sed 's/.*|//')
    [ -n "$pos" ] && break
    sleep 0.2
  done
  [ -n "$pos" ] || e2e_fail "no row '$1' on screen"
  # shellcheck disable=SC2086
  xdotool mousemove --window "$E2E_WINDOW" $pos click 3
  e2e_wait_file "$widgets" '^item Reply\|' 10 "the message menu did not open"
}

e2e_start_display
e2e_client_start
e2e_log_in alice alice-pass
e2e_wait_file "$widgets" '^note link connected over TLS$' 20 "alice's relay link did not come up"
e2e_connect_to bob

# ---- bob answers alice's line and reacts to it: the window shows the quote and the reaction -------------
e2e_click InputBox
e2e_type "lunch at noon"
e2e_key Return
lunch=$(message_id alice 'lunch at noon')
bob "/reply alice $lunch noon works"
bob "/react alice $lunch $thumbs"
e2e_wait_file "$widgets" '^note quote   > alice: lunch at noon$' 30 "no quote above bob's reply"
e2e_wait_file "$widgets" "^note reactions     $thumbs 1\$" 30 "no reaction line under alice's line"
sleep 0.5
import -window "$E2E_WINDOW" "$shots/message_actions_reply_and_reaction.png"

# ---- alice replies through the message menu ----------------------------------------------------------------
right_click '\[bob\]: noon works'
e2e_click Reply
e2e_wait_file "$widgets" '^item Cancel reply\|' 10 "no reply being written"
e2e_click InputBox
e2e_type "see you"
e2e_key Return
see_you=$(message_id alice 'see you')
e2e_wait_file "$bob_dir/bob.out" "^\[QUOTE\] alice $see_you   > bob: noon works\$" 30 "bob's side shows no quote"

# ---- ... reacts to bob's reply -------------------------------------------------------------------------------
noon=$(message_id alice 'noon works')
right_click '\[bob\]: noon works'
e2e_click React
e2e_click "react 1"
e2e_wait_file "$bob_dir/bob.out" "^\[REACTIONS\] alice $noon     $thumbs 1\$" 30 "bob did not see alice's reaction"

# ---- ... edits her reply -------------------------------------------------------------------------------------
right_click '\[alice\]: see you'
e2e_click Edit
e2e_wait_file "$widgets" '^item Cancel edit\|' 10 "the input box is not editing the message"
e2e_click InputBox
e2e_select_all
e2e_type "see you there"
e2e_key Return
e2e_wait_file "$bob_dir/bob.out" '^alice: \[[0-9:]{8}\] \[alice\]: see you there \(edited\)$' 30 "bob's copy was not edited"

# ---- bob deletes his reply for everyone: the window shows it deleted ------------------------------------------
bob "/delete alice $noon"
e2e_wait_file "$profile/test_conversations.txt" '\[bob\]: This message was deleted\.' 30 "bob's reply still shows in the window"
e2e_wait_file "$widgets" '^note quote   > bob: This message was deleted\.$' 30 "the quote of the deleted reply did not follow"
sleep 0.5
import -window "$E2E_WINDOW" "$shots/message_actions_after_delete.png"
bob /quit
echo "message_actions: quote and reaction drawn; reply, react and edit from the message menu reached bob; bob's delete shown"
