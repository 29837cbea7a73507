#!/usr/bin/env bash
# Smoke test of the release packages on this machine:
#   1. builds the .deb and the .tar.gz with cpack;
#   2. installs the .deb with apt-get, runs `pellix` from the PATH with the demo server, without a display
#      and on a private D-Bus session bus, sees the console line, hands it a link from a second launch,
#      quits it with SIGTERM (exit status 0), and runs the deep-link tests against the installed files;
#   3. removes the package again, so the machine is left as it was;
#   4. checks the layout of the .tar.gz, unpacks it into a temporary prefix and runs the deep-link tests
#      against that copy.
# It needs root (or sudo) for apt-get, and refuses to run when a pellix package is installed already.
#
# Usage: tests/packaging/deb_smoke.sh [BUILD_DIR]
#   Without BUILD_DIR it configures the release preset (build/release). Only the program is built.
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD
bound=20 # seconds; a passing run waits far less

fail() {
  echo "deb_smoke: $*" >&2
  exit 1
}

if [ $# -ge 1 ]; then
  build=$(cd "$1" && pwd)
  [ -f "$build/CMakeCache.txt" ] || fail "$build is not a configured build directory"
else
  cmake --preset release -DPELLIX_WERROR=ON >/dev/null
  build=$source_dir/build/release
fi
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive

if dpkg-query -W -f='${Status}' pellix 2>/dev/null | grep -q 'install ok installed'; then
  fail "a pellix package is installed already; remove it first (apt-get remove pellix)"
fi

work=$(mktemp -d /tmp/pellix-deb-smoke.XXXXXX)
installed=0
pids=()
cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  if [ "$installed" = 1 ]; then $sudo apt-get remove -y -qq pellix >/dev/null || status=1; fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

echo "--- build and package ($build)"
cmake --build "$build" --target pellix pellix-desktop-ui pellix-http-curl
rm -rf "$build/packages"
(cd "$build" && cpack)
debs=("$build"/packages/pellix_*.deb)
tgzs=("$build"/packages/pellix-*.tar.gz)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb in $build/packages"
[ ${#tgzs[@]} -eq 1 ] && [ -f "${tgzs[0]}" ] || fail "expected one .tar.gz in $build/packages"
deb=${debs[0]}
tgz=${tgzs[0]}
dpkg-deb --field "$deb" Package Version Architecture Depends
# The program loads GTK, the tray and libcurl through its modules; the package still depends on them.
depends=$(dpkg-deb --field "$deb" Depends)
for library in libgtk-3-0 libayatana-appindicator3-1 libcurl4 libglib2.0-0; do
  grep -q "\b$library\b" <<<"$depends" || fail "the .deb does not depend on $library: $depends"
done

echo "--- install $(basename "$deb")"
# "./" makes apt-get take the file; the dependencies come from what is installed already.
installed=1
(cd "$(dirname "$deb")" && $sudo apt-get install -y -qq "./$(basename "$deb")")
[ "$(command -v pellix)" = /usr/bin/pellix ] || fail "pellix is not /usr/bin/pellix on the PATH"
[ "$(readlink -f /usr/bin/pellix)" = /usr/lib/pellix/pellix ] || fail "/usr/bin/pellix does not lead to the bundle"
grep -qx 'Exec=/usr/bin/pellix --gapplication-service' /usr/share/dbus-1/services/app.pellix.Pellix.service ||
  fail "the D-Bus service does not start /usr/bin/pellix"

# A private session: home, XDG folders, a recording "browser", a bus, no display.
home=$work/home
mkdir -p "$home/.config" "$home/.local/share/applications"
opened=$work/opened.txt
cat >"$work/record-url" <<EOF
#!/bin/sh
printf '%s\n' "\$1" >> "$opened"
EOF
chmod +x "$work/record-url"
printf '[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\nExec=%s %%u\nMimeType=x-scheme-handler/http;\n' \
  "$work/record-url" >"$home/.local/share/applications/recorder.desktop"
printf '[Default Applications]\nx-scheme-handler/http=recorder.desktop\n' >"$home/.config/mimeapps.list"
session=(env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" LANG=C.UTF-8 XDG_CONFIG_HOME="$home/.config"
  XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" XDG_DATA_DIRS=/usr/local/share:/usr/share
  NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory)
"${session[@]}" dbus-daemon --session --nofork --print-address=1 >"$work/bus-address" 2>/dev/null &
pids+=($!)
for _ in $(seq $((bound * 10))); do [ -s "$work/bus-address" ] && break; sleep 0.1; done
[ -s "$work/bus-address" ] || fail "no session bus"
session+=(DBUS_SESSION_BUS_ADDRESS="$(head -n 1 "$work/bus-address")")

# Polls `$@` every 0.1 s for up to $bound seconds.
wait_until() {
  for _ in $(seq $((bound * 10))); do "$@" && return 0; sleep 0.1; done
  return 1
}
# The page at $1 (no proxy: it is on loopback); fails when nothing answers.
page() {
  python3 -c 'import sys, urllib.request
print(urllib.request.build_opener(urllib.request.ProxyHandler({})).open(sys.argv[1], timeout=5).read().decode())' \
    "$1" 2>/dev/null
}
page_has() {
  local text
  text=$(page "$1") && grep -qF "$2" <<<"$text"
}
no_page() { ! page "$1" >/dev/null; }

echo "--- run pellix from the PATH"
"${session[@]}" pellix >"$work/out" 2>"$work/err" </dev/null &
shell=$!
pids+=("$shell")
wait_until grep -q '^Pellix listening on http://127\.0\.0\.1:[0-9]*$' "$work/out" ||
  fail "no console line; stdout: $(cat "$work/out"); stderr: $(cat "$work/err")"
endpoint=$(sed -n 's/^Pellix listening on //p' "$work/out")
echo "console line: $(cat "$work/out")"
wait_until grep -qx "$endpoint" "$opened" || fail "the page did not open in the browser"
page_has "$endpoint" 'Quorvane Desktop is running' || fail "the demo server's page is not at $endpoint"
"${session[@]}" timeout "$bound" pellix 'pellix://deb-smoke?from=second-launch' </dev/null ||
  fail "the second launch failed"
wait_until page_has "$endpoint" 'pellix://deb-smoke?from=second-launch' ||
  fail "the link did not reach the server"
kill -TERM "$shell"
status=0
timeout "$bound" tail --pid="$shell" -f /dev/null || fail "pellix did not end after SIGTERM"
wait "$shell" || status=$?
[ "$status" -eq 0 ] || fail "pellix exited with status $status after SIGTERM; stderr: $(cat "$work/err")"
! grep -q 'could not start' "$work/err" || fail "the startup alert showed: $(cat "$work/err")"
wait_until no_page "$endpoint" ||
  fail "the demo server still answers after the quit"
echo "quit by SIGTERM: exit status 0"

echo "--- deep-link tests against the installed package"
PELLIX_INSTALLED_PREFIX=/usr python3 tests/integration/install_test.py DeepLinkTest

echo "--- remove the package"
$sudo apt-get remove -y -qq pellix >/dev/null
installed=0
! dpkg-query -W -f='${Status}' pellix 2>/dev/null | grep -q 'install ok installed' || fail "pellix is still installed"
[ ! -e /usr/bin/pellix ] && [ ! -e /usr/lib/pellix ] || fail "files of the package are left"

echo "--- $(basename "$tgz")"
tar -tzvf "$tgz"
top=$(basename "$tgz" .tar.gz)
listing=$(tar -tzvf "$tgz" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }')
for entry in "$top/bin/pellix -> ../lib/pellix/pellix" "$top/lib/pellix/pellix" "$top/lib/pellix/libpellix-desktop-ui.so" \
  "$top/lib/pellix/libpellix-http-curl.so" "$top/lib/pellix/node -> /usr/bin/node" \
  "$top/lib/pellix/resources/app/dist/src/bin/desktop.js" "$top/share/applications/app.pellix.Pellix.desktop" \
  "$top/share/icons/hicolor/scalable/apps/app.pellix.Pellix.svg" "$top/share/metainfo/app.pellix.Pellix.metainfo.xml" \
  "$top/share/dbus-1/services/app.pellix.Pellix.service"; do
  grep -qxF "$entry" <<<"$listing" || fail "the .tar.gz lacks $entry"
done
prefix=$work/tgz-prefix
mkdir -p "$prefix"
tar -xzf "$tgz" --strip-components=1 -C "$prefix"
"$prefix/bin/pellix" --version
# Unpacked anywhere, its D-Bus service starts `pellix` from the session's PATH.
grep -qx 'Exec=/usr/bin/env pellix --gapplication-service' "$prefix/share/dbus-1/services/app.pellix.Pellix.service" ||
  fail "the .tar.gz's D-Bus service names a fixed path"
echo "--- deep-link tests against the unpacked .tar.gz"
PELLIX_INSTALLED_PREFIX=$prefix python3 tests/integration/install_test.py DeepLinkTest
echo "deb_smoke: passed"
