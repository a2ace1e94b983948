#!/usr/bin/env bash
# tests/e2e/games_test.sh BUILD_DIR — Snake and Pong in the real client: from the lobby "Play Snake" takes
# over the window, arrow keys steer, Escape returns to the lobby; the same for "Play Pong" with its serve.
# Screenshots of both games go to BUILD_DIR/screenshots/.
set -euo pipefail
build=$(cd "${1:?usage: games_test.sh BUILD_DIR}" && pwd)
source "$(dirname "$0")/lib.sh"
trap e2e_cleanup EXIT
e2e_begin "$build" games
work=$E2E_WORK
E2E_PROFILE=$(e2e_profile player)
printf '{"skip_boot": true, "theme": 1, "screen_effects": false}' >"$E2E_PROFILE/config.json"
e2e_start_display
e2e_client_start
e2e_sign_up_and_log_in gamer gamer-password


play() {  # BUTTON SHOT KEYS...
  local button=$1 shot=$2
  shift 2
  e2e_click "$button"
  for key in "$@"; do e2e_key "$key"; done
  sleep 0.5
  import -window "$E2E_WINDOW" "$build/screenshots/$shot"
  # A game paints the whole window its own near-black (10, 10, 10), which no screen uses.
  local game_pixels
  game_pixels=$(game_background "$build/screenshots/$shot")
  [ "$game_pixels" -gt 300000 ] || e2e_fail "$button: the game did not take over the window ($game_pixels px)"
  e2e_key Escape
  sleep 0.5
  import -window "$E2E_WINDOW" "$work/after-escape.png"
  game_pixels=$(game_background "$work/after-escape.png")
  [ "$game_pixels" -lt 1000 ] || e2e_fail "$button: Escape did not return to the lobby ($game_pixels px)"
}

game_background() {
  convert "$1" -fuzz 1% -fill black +opaque "rgb(10,10,10)" -fill white -opaque "rgb(10,10,10)" \
    -colorspace gray -format "%[fx:round(mean*w*h)]" info:
}

play "Play Snake" snake.png Right Down
play "Play Pong" pong.png Return Up Up Down
echo "games: Snake and Pong took over the window and Escape returned to the lobby"
