#!/usr/bin/env bash
# tests/e2e/emoji_test.sh BUILD_DIR — emoji and accents in the real window, against the real server with bob
# played by brindle-peer: what alice types (an emoji above U+FFFF, an accent typed as a combining mark) reaches
# bob byte for byte; ":smile:" turns into 😀 as she types it; the picker beside the input puts 🎉 at the caret;
# and the emoji bob sends show as the glyph's own pixels, not as the replacement sign or "?".
# Screenshots go to BUILD_DIR/screenshots/emoji_*.png.
set -euo pipefail
build=$(cd "${1:?usage: emoji_test.sh BUILD_DIR}" && pwd)
source "$(dirname "$0")/lib.sh"
trap e2e_cleanup EXIT

e2e_begin "$build" emoji
E2E_PROFILE=$(e2e_profile alice)
profile=$E2E_PROFILE
bob_dir=$(e2e_profile bob)
# Effects off: the glitch bursts would scatter the glyphs this test measures.
printf '{"skip_boot": true, "screen_effects": false, "theme": 1}' >"$profile/config.json"
e2e_peer_account alice alice-pass "$bob_dir"
e2e_peer_start bob bob-pass "$bob_dir"
bob() { echo "$*" >&7; }

e2e_start_display
e2e_client_start
e2e_log_in alice alice-pass
e2e_connect_to bob
sleep 2  # the full font atlas (emoji included) is in by now

hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }

# give_keys TEXT — puts each character of TEXT beyond ASCII on a free key of the display's keyboard map.
# xdotool would otherwise remap a key for each such character just before pressing it, and on a busy
# machine the client can read the key press before it learns of the new map, so the character is lost.
give_keys() {
  /usr/bin/python3 - "$1" <<'PY'
import sys
from Xlib import display
d = display.Display()
first, last = d.display.info.min_keycode, d.display.info.max_keycode
mapping = d.get_keyboard_mapping(first, last - first + 1)
free = [first + i for i, syms in enumerate(mapping) if not any(syms)]
wanted = sorted({ord(c) for c in sys.argv[1] if ord(c) > 0x7E})
mapped = {s for syms in mapping for s in syms}
for code in wanted:
    keysym = code if code <= 0xFF else 0x01000000 | code
    if keysym in mapped: continue
    key = free.pop()
    d.change_keyboard_mapping(key, [(keysym,) * len(mapping[0])])
d.sync()
PY
  sleep 1  # the client takes in the new map
}
give_keys "😀"$'\xcc\x81'"🇫🇷"

# send_typed TEXT [SHOWN] — alice types TEXT into the input box, sees SHOWN there (TEXT unless given; typed
# again if a busy machine lost a key) and presses Enter.
send_typed() {
  e2e_fill InputBox "$1" "input $(hex "${2:-$1}")"
  e2e_key Return
}

# bob_got TEXT WHAT — bob's output holds alice's line ending in exactly the bytes of TEXT.
bob_got() {
  for _ in $(seq 1 150); do
    grep -qF -- "[alice]: $1" "$bob_dir/bob.out" && return 0
    sleep 0.2
  done
  echo "--- what bob got from alice, as bytes:" >&2
  grep -a '\[alice\]: ' "$bob_dir/bob.out" | od -An -tx1 | tail -n 8 >&2
  e2e_fail "$2"
}

# ---- typed emoji and marks reach bob as typed ---------------------------------------------------------
# The first text opens the session; bob then gets everything that follows.
send_typed "hello"
bob_got "hello" "bob did not get alice's first text"
send_typed "smile 😀 ok"
bob_got "smile 😀 ok" "the typed 😀 did not reach bob as the bytes f0 9f 98 80"
if grep -a '\[alice\]: ' "$bob_dir/bob.out" | grep -q $'\xef\xbf\xbd'; then
  e2e_fail "bob got the replacement character ef bf bd"
fi
# e followed by U+0301 (combining acute): sent as typed, not folded into é.
send_typed "cafe"$'\xcc\x81'" flag 🇫🇷"
bob_got "cafe"$'\xcc\x81'" flag 🇫🇷" "the combining mark or the flag did not reach bob as typed"

# ---- :name: completion and the picker -----------------------------------------------------------------
send_typed "party :smile: done" "party 😀 done"
bob_got "party 😀 done" "':smile:' was not turned into 😀"
e2e_fill InputBox "pick " "input $(hex "pick ")"
e2e_click "Emoji"
e2e_wait_file "$profile/test_widgets.txt" '^item emoji 🎉\|' 10 "the emoji grid did not open"
import -window "$E2E_WINDOW" "$E2E_SHOTS/emoji_picker.png"
e2e_click "emoji 🎉"
sleep 0.3
xdotool type --delay 60 -- " end"
e2e_wait_file "$profile/test_widgets.txt" "^note input $(hex "pick 🎉 end")\$" 10 "the input box does not hold 'pick 🎉 end'"
e2e_key Return
bob_got "pick 🎉 end" "the picker did not insert 🎉 at the caret"

# ---- what bob sends shows as glyphs -------------------------------------------------------------------
# Three lines alike but for their last character: 😀, "?" and U+FFFD (what a missing glyph falls back to).
bob /to alice "Z😀"
bob /to alice "Z?"
bob /to alice "Z"$'\xef\xbf\xbd'
e2e_wait_file "$profile/test_conversations.txt" '\[bob\]: Z'$'\xef\xbf\xbd' 30 "alice did not get bob's lines"
sleep 1
import -window "$E2E_WINDOW" "$E2E_SHOTS/emoji_chat.png"

# The last glyph of each of the message view's last three rows, as the lit pixels of the window (text is
# drawn in the CRT theme's green): the emoji must be a glyph of its own, as tall as a letter row, unlike
# the "?" and the replacement sign.
/usr/bin/python3 - "$E2E_WINDOW" <<'PY' || e2e_fail "the emoji did not show as a glyph of its own (see $E2E_SHOTS/emoji_chat.png)"
import sys
from Xlib import X, display
d = display.Display()
win = d.create_resource_object('window', int(sys.argv[1]))
x0, x1, y0, y1 = 200, 960, 60, 500   # the message view, right of the conversation list
w, h = x1 - x0, y1 - y0
raw = win.get_image(x0, y0, w, h, X.ZPixmap, 0xffffffff).data
def lit(x, y):
    b, g, r = raw[4 * (y * w + x)], raw[4 * (y * w + x) + 1], raw[4 * (y * w + x) + 2]
    return g >= 140 and r < 140 and b < 140
rows, start = [], None
for y in range(h):
    on = any(lit(x, y) for x in range(w))
    if on and start is None: start = y
    if not on and start is not None: rows.append((start, y)); start = None
if len(rows) < 3: sys.exit("fewer than three text rows in the message view: %s" % rows)
def last_glyph(top, bottom):
    cols = [x for x in range(w) if any(lit(x, y) for y in range(top, bottom))]
    right = cols[-1]; left = right
    while left - 1 >= 0 and any(c in cols for c in range(left - 3, left)): left -= 1
    pixels = frozenset((x - left, y - top) for x in range(left, right + 1) for y in range(top, bottom) if lit(x, y))
    ys = [y for _, y in pixels]
    return right - left + 1, max(ys) - min(ys) + 1, pixels
emoji, question, replacement = (last_glyph(*r) for r in rows[-3:])
print("last glyphs (width, height, lit pixels): emoji %d x %d, %d; ? %d x %d, %d; U+FFFD %d x %d, %d" % (
    emoji[0], emoji[1], len(emoji[2]), question[0], question[1], len(question[2]),
    replacement[0], replacement[1], len(replacement[2])))
def differs(a, b):
    return len(a[2] ^ b[2]) > 0.3 * max(len(a[2]), len(b[2]))
if emoji[0] < 12 or emoji[1] < 12: sys.exit("the emoji is smaller than a glyph of its own")
if not differs(emoji, question): sys.exit("the emoji looks like '?'")
if not differs(emoji, replacement): sys.exit("the emoji looks like the replacement sign U+FFFD")
PY
bob /quit
echo "emoji: typed bytes reach the peer as typed, :smile: and the picker insert emoji, received emoji show as glyphs"
