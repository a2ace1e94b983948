#!/usr/bin/env bash
# tests/e2e/export_conversation_test.sh BUILD_DIR — "Export conversation" in the real window: bob (a
# brindle-peer) writes to alice, one of his texts a "<script>"; she replies. From the conversation's menu she
# picks a folder in the file picker's folder mode, types the log password and exports HTML: the file holds
# every line with bob's markup as text. A wrong password exports nothing; a second export keeps the first file
# and takes a new name; plain text works too. Screenshots go to BUILD_DIR/screenshots/.
set -euo pipefail
build=$(cd "${1:?usage: export_conversation_test.sh BUILD_DIR}" && pwd)
source "$(dirname "$0")/lib.sh"
trap e2e_cleanup EXIT

e2e_begin "$build" export-conversation
shots=$E2E_SHOTS
E2E_PROFILE=$(e2e_profile alice)
profile=$E2E_PROFILE
bob_dir=$(e2e_profile bob)
printf '{"save_chats": 1, "skip_boot": true}' >"$profile/config.json"
widgets=$profile/test_widgets.txt
conversations=$profile/test_conversations.txt
exports=$E2E_WORK/exports
mkdir -p "$exports"

e2e_peer_account alice alice-pass "$bob_dir"
e2e_peer_start bob bob-pass "$bob_dir"
bob() { echo "$*" >&7; }
e2e_start_display
e2e_client_start
window=$E2E_WINDOW

e2e_log_in alice alice-pass
e2e_unlock_logs log-pass-1
e2e_wait_file "$E2E_PROFILE/test_widgets.txt" '^note logs unlocked$' 30 "the logs did not unlock"
e2e_connect_to bob
bob /to alice "hello alice"
bob /to alice "<script>alert(1)</script> & more"
e2e_wait_file "$conversations" '\[bob\]: <script>alert\(1\)</script> & more$' 60 "alice did not get bob's texts"
e2e_click InputBox
e2e_type "reply from alice"
e2e_key Return
e2e_wait_file "$bob_dir/bob.out" '\[alice\]: reply from alice$' 30 "bob did not get alice's reply"
sleep 1  # the logged lines reach the disk

# ---- the conversation's menu opens the dialog ------------------------------------------------------------
pos=$(sed -n 's/^item conversation bob|//p' "$widgets" | head -1)
[ -n "$pos" ] || e2e_fail "no conversation row for bob"
# shellcheck disable=SC2086
xdotool mousemove --window "$window" $pos click 3
sleep 0.5
e2e_click "Export conversation"
e2e_wait_file "$widgets" '^item export Export\|' 10 "the export dialog did not open"
e2e_click "export HTML"

# ---- the folder, chosen in the picker's folder mode -------------------------------------------------------
e2e_fill "export Folder" "$E2E_WORK" "export folder $E2E_WORK"
e2e_click "export Choose"
e2e_click "picker exports"
e2e_key Return  # opens the selected folder
e2e_wait_file "$widgets" "^item picker Choose this folder\|" 10 "the folder picker did not show"
e2e_click "picker Choose this folder"
e2e_wait_file "$widgets" "^note export folder $exports\$" 10 "the chosen folder did not reach the dialog"

# ---- a wrong password exports nothing; the right one writes the file --------------------------------------
e2e_click "export Password"
e2e_type "not-the-password"
e2e_click "export Export"
e2e_wait_file "$widgets" '^note export error Wrong log password' 30 "a wrong password was not refused"
[ -z "$(ls -A "$exports")" ] || e2e_fail "a wrong password wrote $(ls "$exports")"
e2e_click "export Password"
e2e_type log-pass-1
e2e_click "export Export"
e2e_wait_file "$widgets" "^note export ok Exported [0-9]+ lines with bob to $exports/conversation-with-bob.html\\.\$" 30 \
  "the HTML export did not succeed"
import -window "$window" "$shots/export_dialog.png"
page=$exports/conversation-with-bob.html
grep -q '\[bob\]: hello alice' "$page" || e2e_fail "the export lacks bob's first line"
grep -q '\[alice\]: reply from alice' "$page" || e2e_fail "the export lacks alice's reply"
grep -q '&lt;script&gt;alert(1)&lt;/script&gt; &amp; more' "$page" || e2e_fail "bob's markup is not shown as text"
if grep -q '<script' "$page"; then e2e_fail "bob's <script> reached the page as markup"; fi
[ "$(stat -c %a "$page")" = 600 ] || e2e_fail "the export is readable by others"

# ---- again: the first file stays, the new one takes another name; then plain text -------------------------
cp "$page" "$E2E_WORK/first.html"
e2e_click "export Password"
e2e_type log-pass-1
e2e_click "export Export"
e2e_wait_file "$widgets" "^note export ok .*conversation-with-bob \\(2\\)\\.html\\. \\(conversation-with-bob.html was already there" 30 \
  "a second export did not take a new name"
cmp -s "$page" "$E2E_WORK/first.html" || e2e_fail "the second export changed the first file"
e2e_click "export Plain text"
e2e_click "export Password"
e2e_type log-pass-1
e2e_click "export Export"
e2e_wait_file "$widgets" "^note export ok .*conversation-with-bob\\.txt\\.\$" 30 "the text export did not succeed"
grep -q '^\[[0-9:]*\] \[bob\]: <script>alert(1)</script> & more$' "$exports/conversation-with-bob.txt" ||
  e2e_fail "the text export lacks bob's line as he wrote it"
bob /quit
echo "export_conversation: HTML and text from the log, markup as text, wrong password refused, nothing overwritten"
