#!/usr/bin/env bash
# tests/package/debian_packages_test.sh BUILD_DIR — builds both Debian packages from the build tree (no
# rebuild), checks their control data and contents, runs lintian, installs them into a throwaway root
# with dpkg, verifies the systemd unit there, runs the installed server with the shipped configuration
# and its operator command, and starts the installed client under Xvfb to see it make its own folder.
set -uo pipefail
build=$(cd "${1:?usage: debian_packages_test.sh BUILD_DIR}" && pwd)
root_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/brindle-package-test-XXXXXX)
failures=0
server_pid="" client_pid="" xvfb_pid=""
cleanup() {
  for pid in $client_pid $server_pid $xvfb_pid; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then echo "ok: $what"; else fail "$what"; fi; }

# ---- build ----
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; exit 1; }
client=$(ls "$work"/out/brindlewhisper_*_*.deb) server=$(ls "$work"/out/brindlewhisper-server_*_*.deb)
[ -f "$client" ] && [ -f "$server" ] || { fail "two packages"; exit 1; }

# ---- control data ----
field() { dpkg-deb -f "$1" "$2"; }
check "client package name" test "$(field "$client" Package)" = brindlewhisper
check "server package name" test "$(field "$server" Package)" = brindlewhisper-server
for dep in libsdl2-2.0-0 libsdl2-mixer-2.0-0 libsodium23 libcurl4 libssl3 fonts-noto-core fonts-noto-cjk fonts-symbola; do
  check "client depends on $dep" grep -q "$dep" <<<"$(field "$client" Depends)"
done
for dep in libsqlite3-0 libsodium23 libssl3; do
  check "server depends on $dep" grep -q "$dep" <<<"$(field "$server" Depends)"
done
check "server needs no SDL" bash -c "! grep -q libsdl2 <<<'$(field "$server" Depends)'"
dpkg-deb -e "$server" "$work/server-control"
check "configuration is a conffile" grep -qx /etc/brindlewhisper/server.conf "$work/server-control/conffiles"

# ---- contents ----
contents() { dpkg-deb -c "$1" | awk '{print $6 ($7 == "->" ? " -> " $8 : "")}'; }
contents "$client" >"$work/client.list"
contents "$server" >"$work/server.list"
for path in ./usr/bin/brindlewhisper ./usr/share/applications/brindlewhisper.desktop \
    ./usr/share/icons/hicolor/48x48/apps/brindlewhisper.png ./usr/share/icons/hicolor/256x256/apps/brindlewhisper.png \
    ./usr/share/brindlewhisper/click.wav ./usr/share/brindlewhisper/music/theme_4.wav \
    ./usr/share/man/man1/brindlewhisper.1.gz ./usr/share/doc/brindlewhisper/copyright; do
  check "client ships $path" grep -qx -- "$path" <(cut -d' ' -f1 "$work/client.list")
done
check "client fonts are links into the font packages" \
  grep -q '^./usr/share/brindlewhisper/fonts/NotoSans-VariableFont_wdth,wght.ttf -> ../../fonts/truetype/noto/' "$work/client.list"
check "client ships no test build" bash -c "! grep -q brindlewhisper-test '$work/client.list'"
for path in ./usr/bin/brindlewhisper-server ./lib/systemd/system/brindlewhisper-server.service \
    ./etc/brindlewhisper/server.conf ./usr/lib/sysusers.d/brindlewhisper-server.conf \
    ./usr/share/man/man8/brindlewhisper-server.8.gz ./usr/share/doc/brindlewhisper-server/copyright; do
  check "server ships $path" grep -qx -- "$path" <(cut -d' ' -f1 "$work/server.list")
done

# ---- lintian ----
lintian --fail-on error --tag-display-limit 0 "$client" "$server" >"$work/lintian.log" 2>&1
check "lintian finds no errors" test $? -eq 0
grep -E '^[EW]:' "$work/lintian.log"

# ---- install into a throwaway root ----
R=$work/root
mkdir -p "$R/var/lib/dpkg/info" "$R/var/lib/dpkg/updates" "$R/etc" "$R/usr/share"
touch "$R/var/lib/dpkg/status"
# Maintainer scripts run outside the root with DPKG_ROOT set; ours then touch only that root.
dpkg --root="$R" --force-script-chrootless --force-depends --force-not-root -i "$client" "$server" \
  >"$work/dpkg.log" 2>&1
status=$?
check "dpkg installs both packages" test $status -eq 0
[ $status -eq 0 ] || cat "$work/dpkg.log"
check "dpkg lists them installed" test "$(dpkg --root="$R" -l 'brindlewhisper*' 2>/dev/null | grep -c '^ii')" -eq 2
check "postinst made the service user in the root" grep -q '^brindlewhisper:' "$R/etc/passwd"
check "the host gained no user" bash -c "! grep -q '^brindlewhisper:' /etc/passwd"
unit=$R/lib/systemd/system/brindlewhisper-server.service
for setting in "User=brindlewhisper" "StateDirectory=brindlewhisper" "ProtectSystem=strict" "ProtectHome=yes" \
    "NoNewPrivileges=yes" "PrivateTmp=yes" "Restart=on-failure" "AmbientCapabilities=CAP_NET_BIND_SERVICE" \
    "ExecStart=/usr/bin/brindlewhisper-server --config /etc/brindlewhisper/server.conf" \
    'ExecReload=/bin/kill -HUP $MAINPID'; do
  check "unit sets $setting" grep -qx -- "$setting" "$unit"
done
if command -v systemd-analyze >/dev/null; then
  # The units ours refers to (multi-user.target, network-online.target) come from the host's systemd,
  # and the kill of ExecReload from its procps, as they would on a real system.
  cp -n /lib/systemd/system/*.target "$R/lib/systemd/system/"
  mkdir -p "$R/bin" && cp "$(readlink -f /bin/kill)" "$R/bin/kill"
  systemd-analyze verify --man=no --root="$R" /lib/systemd/system/brindlewhisper-server.service >"$work/verify.log" 2>&1
  # It exits 0 even for a setting it ignores, so any word from it is a failure.
  check "systemd-analyze verify accepts the unit" test $? -eq 0 -a ! -s "$work/verify.log"
  cat "$work/verify.log"
fi

# ---- the manual page matches --help ----
"$R/usr/bin/brindlewhisper-server" --help >"$work/help.txt"
"$R/usr/bin/brindlewhisper-server" admin --help >>"$work/help.txt"
zcat "$R/usr/share/man/man8/brindlewhisper-server.8.gz" | sed 's/\\//g' >"$work/man.txt"
for option in $(grep -oE -- '--[a-z][a-z-]+' "$work/help.txt" | sort -u) \
    add-user reset-password delete-user list-users counts backup restore; do
  check "manual page explains $option" grep -qF -- "$option" "$work/man.txt"
done

# ---- the installed server with the shipped configuration ----
# Same file, but a folder and ports of this test (options after --config win).
"$R/usr/bin/brindlewhisper-server" --config "$R/etc/brindlewhisper/server.conf" --data "$work/data" \
  --relay-port 0 --relay-tls-port 0 --https-port 0 >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
# A first start makes the TLS certificates and keys: allow a busy machine a minute for it.
for _ in $(seq 1 600); do grep -q '^https listening' "$work/server.out" && break; sleep 0.1; done
check "installed server starts from the shipped configuration" grep -q '^https listening on 127.0.0.1:' "$work/server.out"
printf 'packaged password\n' | "$R/usr/bin/brindlewhisper-server" admin --data "$work/data" add-user packaged >/dev/null
check "installed admin command adds a user" grep -q '^packaged' <("$R/usr/bin/brindlewhisper-server" admin --data "$work/data" list-users)
check "installed admin command sees the running server" grep -q '^connections 0$' \
  <("$R/usr/bin/brindlewhisper-server" admin --data "$work/data" counts)

# ---- the installed client makes its own folder ----
if command -v Xvfb >/dev/null; then
  read -r display xvfb_pid < <("$root_dir/scripts/xvfb-start")
  : "${display:?no virtual display}"
  # The font packages the client depends on are the host's.
  ln -s /usr/share/fonts "$R/usr/share/fonts"
  mkdir -p "$work/home" "$work/cwd"
  (cd "$work/cwd" && DISPLAY=":$display" SDL_AUDIODRIVER=dummy HOME="$work/home" XDG_DATA_HOME="$work/xdg" \
     exec "$R/usr/bin/brindlewhisper" >"$work/client.log" 2>&1) &
  client_pid=$!
  for _ in $(seq 1 100); do
    DISPLAY=":$display" xdotool search --name '^Brindlewhisper$' >/dev/null 2>&1 && break
    sleep 0.1
  done
  check "installed client opens its window" bash -c "DISPLAY=:$display xdotool search --name '^Brindlewhisper$' >/dev/null"
  folder=$work/xdg/brindlewhisper
  check "installed client made \$XDG_DATA_HOME/brindlewhisper" test -d "$folder"
  check "its folder is the user's alone" test "$(stat -c %a "$folder")" = 700
  check "its sounds link to the package" test "$(readlink "$folder/click.wav")" = "$R/usr/share/brindlewhisper/click.wav"
  check "its fonts resolve" test -s "$folder/fonts/NotoSans-VariableFont_wdth,wght.ttf"
  kill "$client_pid" 2>/dev/null; wait "$client_pid" 2>/dev/null; client_pid=""
  check "nothing landed where it was started" test -z "$(ls -A "$work/cwd")"
  check "the client wrote its files into its folder" test -f "$folder/imgui.ini" -o -f "$folder/config.json"
fi

echo "package test: $failures failure(s)"
[ "$failures" -eq 0 ]
