# tests/e2e/lib.sh — shared helpers of the end-to-end scripts (sourced). Every helper cleans up after itself:
# call e2e_cleanup from an EXIT trap.
E2E_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
E2E_PIDS=()

e2e_fail() {
  echo "E2E FAIL: $*" >&2
  # What the client showed last, so a failure can be read without re-running it.
  if [ -n "${E2E_PROFILE:-}" ] && [ -f "$E2E_PROFILE/test_widgets.txt" ]; then
    echo "--- $E2E_PROFILE/test_widgets.txt" >&2
    cat "$E2E_PROFILE/test_widgets.txt" >&2
  fi
  exit 1
}

e2e_cleanup() {
  local rc=$? pid
  set +e
  for pid in "${E2E_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${E2E_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  exit "$rc"
}

# e2e_start_display — starts Xvfb; sets DISPLAY.
e2e_start_display() {
  local out
  out=$("$E2E_ROOT/scripts/xvfb-start") || e2e_fail "Xvfb did not start"
  export DISPLAY=":${out% *}"
  E2E_PIDS+=("${out#* }")
}

# e2e_wait_window NAME [SECONDS] — prints the id of the first window with that title, waiting for it.
e2e_wait_window() {
  local name=$1 limit=${2:-30} id
  for _ in $(seq 1 $((limit * 5))); do
    id=$(xdotool search --name "^$name\$" 2>/dev/null | head -1)
    if [ -n "$id" ]; then echo "$id"; return 0; fi
    sleep 0.2
  done
  return 1
}

# e2e_count_colour FILE R G B — counts the pixels of FILE within 8% of the colour.
e2e_count_colour() {
  convert "$1" -fuzz 8% -fill black +opaque "rgb($2,$3,$4)" -fill white -opaque "rgb($2,$3,$4)" \
    -colorspace gray -format "%[fx:round(mean*w*h)]" info:
}

# ---- one client driven like a user (needs the test build's widget dump, test_widgets.txt) -------------
# Set E2E_PROFILE (working folder), E2E_BUILD and DISPLAY first; e2e_client_start [PROGRAM] (the test build
# unless named) sets E2E_CLIENT/E2E_WINDOW.

# e2e_wait_file FILE REGEX SECONDS WHAT — waits until a line of FILE matches, else fails with WHAT.
e2e_wait_file() {
  for _ in $(seq 1 $(($3 * 5))); do
    grep -Eq -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.2
  done
  e2e_fail "$4 (no line matching '$2' in $(basename "$1") within $3 s)"
}

e2e_client_start() {
  local attempt program=${1:-brindlewhisper-test}
  for attempt in 1 2; do
    (cd "$E2E_PROFILE" && SDL_AUDIODRIVER=dummy exec "$E2E_BUILD/$program" >>"$E2E_PROFILE/client.out" 2>&1) &
    E2E_CLIENT=$!
    E2E_PIDS+=("$E2E_CLIENT")
    if E2E_WINDOW=$(e2e_wait_window Brindlewhisper 60); then return 0; fi
    # A virtual display that went away under us is the test machine's fault, not the client's: one more
    # try on a fresh display, with the reason kept in client.out.
    if kill -0 "$E2E_CLIENT" 2>/dev/null || ! grep -q 'SDL initialization failed' "$E2E_PROFILE/client.out"; then break; fi
    echo "e2e: the client could not open display $DISPLAY; starting a new one" >&2
    e2e_start_display
  done
  tail -n 20 "$E2E_PROFILE/client.out" >&2
  e2e_fail "no window titled Brindlewhisper"
}

e2e_wait_screen() { e2e_wait_file "$E2E_PROFILE/test_widgets.txt" "^screen $1\$" "${2:-30}" "screen $1 did not show"; }

# e2e_click NAME — clicks the named button or field where the client's last frame drew it.
e2e_click() {
  local pos=
  for _ in $(seq 1 50); do
    pos=$(sed -n "s/^item $1|//p" "$E2E_PROFILE/test_widgets.txt" 2>/dev/null | head -1)
    [ -n "$pos" ] && break
    sleep 0.2
  done
  [ -n "$pos" ] || e2e_fail "no item '$1' on screen"
  # shellcheck disable=SC2086
  # A person's pointer rests on a button before the click: the window sees it hover first.
  xdotool mousemove --window "$E2E_WINDOW" $pos
  sleep 0.15
  xdotool click 1
  sleep 0.3
}

e2e_type() { xdotool type --delay 40 -- "$1"; sleep 0.3; }

# e2e_key KEY — key-down and key-up in different frames, as a person presses a key.
e2e_key() { xdotool keydown "$1"; sleep 0.1; xdotool keyup "$1"; sleep 0.2; }

# e2e_select_all — Ctrl+A in the focused field, held long enough for the GUI to see Ctrl with the A, so
# typing replaces what is there (the log-in name is pre-filled with the last user).
e2e_select_all() { xdotool keydown ctrl keydown a; sleep 0.1; xdotool keyup a keyup ctrl; sleep 0.2; }

# e2e_fill FIELD TEXT NOTE — types TEXT into FIELD until the client notes NOTE: on a busy machine a typed
# key can be lost, and a short password reads as the user's mistake rather than the machine's.
e2e_fill() {
  local attempt
  for attempt in 1 2 3; do
    # Ctrl+A makes the typing replace what the field held (a lost Ctrl types an "a": the check sees it).
    e2e_click "$1"; e2e_select_all; e2e_type "$2"
    for _ in $(seq 1 25); do
      grep -qxF -- "note $3" "$E2E_PROFILE/test_widgets.txt" 2>/dev/null && return 0
      sleep 0.2
    done
    echo "e2e: field $1 did not take the typed text (attempt $attempt); typing it again" >&2
  done
  e2e_fail "field $1 never held the typed text"
}

# e2e_log_in NAME PASSWORD — an existing account, from the first sign-in screen to the lobby (a returning
# user's client starts on the log-in form, a new one on sign-up).
e2e_log_in() {
  e2e_wait_file "$E2E_PROFILE/test_widgets.txt" '^screen (signup|login)$' 30 "no sign-in screen showed"
  if grep -q '^screen signup$' "$E2E_PROFILE/test_widgets.txt"; then
    e2e_click "Proceed to Login"
    e2e_wait_screen login
  fi
  # A returning user's name is filled in already; replacing text with Ctrl+A is the step that fails under load.
  if ! grep -qxF "note login name $1" "$E2E_PROFILE/test_widgets.txt"; then
    e2e_fill Username "$1" "login name $1"
  fi
  e2e_fill Password "$2" "password length ${#2}"
  e2e_click "Log In"
  e2e_wait_screen lobby 60
}

# e2e_unlock_logs PASSWORD — types the chat-log password in the lobby (twice while no log exists yet, when
# the prompt asks for it again) and presses "Unlock Logs".
e2e_unlock_logs() {
  e2e_click "Log Password"
  e2e_type "$1"
  if grep -q '^item Log Password Again[|]' "$E2E_PROFILE/test_widgets.txt"; then
    e2e_click "Log Password Again"
    e2e_type "$1"
  fi
  e2e_click "Unlock Logs"
}

# e2e_connect_to PEER — from the lobby, connects with PEER as the recipient and waits for the chat screen.
e2e_connect_to() {
  e2e_click "Recipient Username"
  e2e_type "$1"
  e2e_click Connect
  e2e_wait_screen chat 60
}

# e2e_sign_up_and_log_in NAME PASSWORD — from the sign-up screen to the lobby.
e2e_sign_up_and_log_in() {
  e2e_wait_screen signup
  e2e_fill "New Username" "$1" "signup name $1"
  e2e_fill "New Password" "$2" "signup password length ${#2}"
  e2e_click "Create Account"
  e2e_wait_screen login 60
  # The log-in form already holds the name of the account just made.
  e2e_wait_file "$E2E_PROFILE/test_widgets.txt" "^note result Account $1 created" 10 "no word that $1's account was made"
  e2e_fill Password "$2" "password length ${#2}"
  e2e_click "Log In"
  e2e_wait_screen lobby 60
}

# ---- the other user, played by brindle-peer ----------------------------------------------------------
# Needs E2E_BUILD; the peer talks to the local server on the ports of scripts/config.sh.
# The peer publishes no prekeys: these scenarios are about the session path, which the window takes with
# a peer that has none.
e2e_peer_args() {
  echo --relay-host 127.0.0.1 --relay-port "$LOCAL_RELAY_PORT" --relay-tls-port "$LOCAL_RELAY_TLS_PORT" \
       --web-host localhost \
       --web-port "$LOCAL_HTTPS_PORT" --ca ca.crt --no-prekeys 1
}

# e2e_peer_account NAME PASSWORD DIR — signs NAME up (and logs in once) from working folder DIR.
e2e_peer_account() {
  # shellcheck disable=SC2046
  (cd "$3" && echo /quit | timeout 60 "$E2E_BUILD/brindle-peer" "$1" "$2" $(e2e_peer_args) \
     >"$3/$1-account.out" 2>&1) || e2e_fail "could not sign $1 up"
}

# e2e_peer_start NAME PASSWORD DIR [OPTIONS] — a connected peer that takes commands on file descriptor 7
# (`echo "/to bob hi" >&7`) and prints what it sees to DIR/NAME.out. OPTIONS come last and win.
e2e_peer_start() {
  mkfifo "$3/$1.in"
  # shellcheck disable=SC2046
  (cd "$3" && exec "$E2E_BUILD/brindle-peer" "$1" "$2" $(e2e_peer_args) "${@:4}" <"$3/$1.in" >"$3/$1.out" 2>&1) &
  E2E_PIDS+=("$!")
  exec 7>"$3/$1.in"
  e2e_wait_file "$3/$1.out" 'relay_sign_pub.key loaded successfully' 30 "$1 did not connect"
}

# e2e_begin BUILD_DIR NAME — the common start of a test with the local server: the test build's programs must
# be there; a fresh work folder BUILD_DIR/e2e-NAME; the server started on the ports the client was built for,
# with its data in the work folder. Sets E2E_BUILD, E2E_WORK, E2E_SHOTS.
e2e_begin() {
  E2E_BUILD=$1
  export BRINDLE_BUILD_DIR=$1
  source "$E2E_ROOT/scripts/config.sh"
  local tool server
  for tool in brindlewhisper-test brindlewhisper-server brindle-peer; do
    [ -x "$E2E_BUILD/$tool" ] || e2e_fail "$E2E_BUILD/$tool is not built"
  done
  E2E_WORK="$E2E_BUILD/e2e-$2"
  E2E_SHOTS="$E2E_BUILD/screenshots"
  rm -rf "$E2E_WORK"
  mkdir -p "$E2E_WORK" "$E2E_SHOTS"
  server=$("$E2E_ROOT/scripts/server-start" "$E2E_WORK/server" "$E2E_WORK/server.log") || e2e_fail "server did not start"
  E2E_PIDS+=("$server")
}

# e2e_profile NAME — a client working folder in the work folder, trusting the test server; prints its path.
e2e_profile() { "$E2E_ROOT/scripts/profile" "$E2E_WORK/$1" "$E2E_WORK/server"; }
