# scripts/config.sh — shared settings of the set-up scripts (sourced, not run).
# The local server's addresses: the client is built against these, ./run and the end-to-end tests start
# the server on them. Override by exporting the variables before ./run or ./test.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BRINDLE_BUILD_DIR:-$ROOT/build}
LOCAL_RELAY_PORT=${BRINDLE_LOCAL_RELAY_PORT:-6000}
# The relay's TLS port follows its plain port unless given, so one override moves both.
LOCAL_RELAY_TLS_PORT=${BRINDLE_LOCAL_RELAY_TLS_PORT:-$((LOCAL_RELAY_PORT + 1))}
LOCAL_HTTPS_PORT=${BRINDLE_LOCAL_HTTPS_PORT:-8443}
