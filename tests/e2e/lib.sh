# tests/e2e/lib.sh — shared helpers of the end-to-end scripts (sourced). Every helper cleans up after itself:
# call e2e_cleanup from an EXIT trap.
E2E_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
E2E_PIDS=()

e2e_fail() { echo "E2E FAIL: $*" >&2; exit 1; }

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
