#!/usr/bin/env bash
# tests/e2e/unread_counts_test.sh BUILD_DIR — unread counts in the real window: bob (a brindle-peer) writes
# three texts to alice while she is in the lobby; the lobby's list says "bob (3)" and the window title
# "(3) Brindlewhisper". Opening the conversation puts the "new" marker before the first of them and the
# title back to "Brindlewhisper". Two more texts while she is back in the lobby count 2; after a restart and
# the log password the count and the title are there again, and opening shows the marker before the first
# of those two. Screenshots go to BUILD_DIR/screenshots/.
set -euo pipefail
build=$(cd "${1:?usage: unread_counts_test.sh BUILD_DIR}" && pwd)
source "$(dirname "$0")/lib.sh"
trap e2e_cleanup EXIT

e2e_begin "$build" unread-counts
shots=$E2E_SHOTS
E2E_PROFILE=$(e2e_profile alice)
profile=$E2E_PROFILE
bob_dir=$(e2e_profile bob)
# The counts outlive a restart where the lines do: with the chat logs on.
printf '{"save_chats": 1, "skip_boot": true}' >"$profile/config.json"
widgets=$profile/test_widgets.txt
conversations=$profile/test_conversations.txt

e2e_peer_account alice alice-pass "$bob_dir"
e2e_peer_start bob bob-pass "$bob_dir"
bob() { echo "$*" >&7; }
e2e_start_display

# title_is TEXT — the window's title (as the X server holds it) becomes TEXT.
title_is() {
  local now=
  for _ in $(seq 1 50); do
    now=$(xdotool getwindowname "$E2E_WINDOW" 2>/dev/null || true)
    [ "$now" = "$1" ] && return 0
    sleep 0.2
  done
  e2e_fail "the window title is '$now', not '$1'"
}

start_and_unlock() {
  e2e_client_start
  e2e_log_in alice alice-pass
  e2e_unlock_logs log-pass-1
  e2e_wait_file "$E2E_PROFILE/test_widgets.txt" '^note logs unlocked$' 30 "the logs did not unlock"
}

start_and_unlock
title_is "Brindlewhisper"

# ---- three texts while she is in the lobby --------------------------------------------------------------
for text in one two three; do bob /to alice "$text"; done
e2e_wait_file "$conversations" '\[bob\]: three$' 60 "alice did not get bob's texts"
e2e_wait_file "$widgets" '^note unread label bob \(3\)$' 10 "the lobby does not count bob's three texts"
title_is "(3) Brindlewhisper"
import -window "$E2E_WINDOW" "$shots/unread_lobby.png"

# ---- opening the conversation: the marker before the first of them, the title without a count ----------
e2e_click "unread bob"
e2e_wait_screen chat
e2e_wait_file "$widgets" '^note unread marker before \[[0-9:]{8}\] \[bob\]: one$' 10 "no marker before bob's first unread line"
e2e_wait_file "$widgets" '^note unread marker$' 10 "the marker is not in sight"
title_is "Brindlewhisper"
import -window "$E2E_WINDOW" "$shots/unread_marker.png"

# ---- back in the lobby, two more; then a restart ------------------------------------------------------------
e2e_click "Back to lobby"
e2e_wait_screen lobby
for text in four five; do bob /to alice "$text"; done
e2e_wait_file "$conversations" '\[bob\]: five$' 30 "alice did not get bob's later texts"
e2e_wait_file "$widgets" '^note unread label bob \(2\)$' 10 "the lobby does not count the two later texts"
title_is "(2) Brindlewhisper"
sleep 1  # the logged lines and the kept counts reach the disk
"$E2E_ROOT/scripts/x11-close-window" "$E2E_WINDOW"
for _ in $(seq 1 100); do kill -0 "$E2E_CLIENT" 2>/dev/null || break; sleep 0.1; done
kill -0 "$E2E_CLIENT" 2>/dev/null && e2e_fail "the client did not end after its window was closed"
[ -s "$profile/logs/unread.state" ] || e2e_fail "no unread counts were kept"
if grep -q "bob" "$profile/logs/unread.state"; then e2e_fail "the kept counts name bob in the clear"; fi

start_and_unlock
e2e_wait_file "$widgets" '^note unread label bob \(2\)$' 10 "the count did not survive the restart"
title_is "(2) Brindlewhisper"
e2e_click "unread bob"
e2e_wait_screen chat
e2e_wait_file "$widgets" '^note unread marker before \[[0-9:]{8}\] \[bob\]: four$' 10 \
  "after the restart the marker is not before bob's first unread line"
title_is "Brindlewhisper"
import -window "$E2E_WINDOW" "$shots/unread_after_restart.png"
bob /quit
echo "unread_counts: lobby and title counted 3, marker before the first, 2 kept across a restart"
