#!/usr/bin/env bash
# Smoke test of the release packages on this machine:
#   1. builds the .deb (with its -dbgsym .ddeb), the .rpm and the .tar.gz with cpack;
#   2. checks the .deb as Debian would: lintian finds nothing it was not told to accept (each accepted
#      finding has its reason in packaging/pellix.lintian-overrides, shipped in the package); no maintainer
#      scripts; Installed-Size is the size of the files it holds (not of Node.js, which `node` links to);
#      the program and its modules are stripped and their debug information is in the .ddeb;
#   3. installs the .deb with apt-get, runs `pellix` from the PATH with the demo server, without a display
#      and on a private D-Bus session bus, sees the console line, hands it a link from a second launch,
#      quits it with SIGTERM (exit status 0), and runs the deep-link tests against the installed files;
#   4. removes the package again, so the machine is left as it was (and dpkg keeps no record of it);
#   5. checks the .rpm: its file list, its dependencies, rpmlint (accepted findings with their reasons in
#      packaging/pellix.rpmlintrc), and an install and a removal into a scratch root;
#   6. checks the layout of the .tar.gz, unpacks it into a temporary prefix and runs the deep-link tests
#      against that copy;
#   and, right after the build, checks the packages folder's SHA256SUMS and each package's SPDX SBOM
#   (tests/packaging/sbom_check.py), stamped with SOURCE_DATE_EPOCH (the last commit's time unless it is set).
# tests/packaging/rebuild_check.sh then checks that a second build gives the same bytes.
# It needs root (or sudo) for apt-get, and refuses to run when a pellix package is installed already.
#
# Usage: tests/packaging/deb_smoke.sh [BUILD_DIR]
#   Without BUILD_DIR it configures the release preset (build/release). Only the program is built.
set -euo pipefail

# Whether the ELF file $1 has a section named $2. Read whole first: `readelf | grep -q` under pipefail fails
# when grep stops reading before readelf has written everything (readelf then dies of SIGPIPE).
has_section() {
  local sections
  sections=$(readelf -S "$1" 2>/dev/null) || true
  [[ $sections == *"$2"* ]]
}
# Whether dpkg lists the pellix package as installed.
pellix_installed() {
  local status
  status=$(dpkg-query -W -f='${Status}' pellix 2>/dev/null) || true
  [[ $status == *'install ok installed'* ]]
}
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
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH

if pellix_installed; then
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
cmake --build "$build" --target pellix pellix-session pellix-desktop-ui pellix-http-curl
rm -rf "$build/packages"
(cd "$build" && cpack)
debs=("$build"/packages/pellix_*.deb)
tgzs=("$build"/packages/pellix-*.tar.gz)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb in $build/packages"
[ ${#tgzs[@]} -eq 1 ] && [ -f "${tgzs[0]}" ] || fail "expected one .tar.gz in $build/packages"
rpms=("$build"/packages/pellix-*.rpm)
ddebs=("$build"/packages/pellix-dbgsym_*.ddeb)
[ ${#rpms[@]} -eq 1 ] && [ -f "${rpms[0]}" ] || fail "expected one .rpm in $build/packages (is rpmbuild installed?)"
[ ${#ddebs[@]} -eq 1 ] && [ -f "${ddebs[0]}" ] || fail "expected one -dbgsym .ddeb in $build/packages"
deb=${debs[0]}
rpm=${rpms[0]}
ddeb=${ddebs[0]}
tgz=${tgzs[0]}
dpkg-deb --field "$deb" Package Version Architecture Depends Installed-Size
echo "--- SHA256SUMS and the SBOMs"
(cd "$build/packages" && sha256sum --check --strict SHA256SUMS)
python3 tests/packaging/sbom_check.py "$build/packages"
# The program loads GTK, the tray and libcurl through its modules; the package still depends on them.
depends=$(dpkg-deb --field "$deb" Depends)
for library in libgtk-3-0 libayatana-appindicator3-1 libcurl4 libglib2.0-0 nodejs; do
  grep -q "\b$library\b" <<<"$depends" || fail "the .deb does not depend on $library: $depends"
done

echo "--- lintian $(basename "$deb")"
# Findings the package accepts are overridden, with their reasons, by the overrides file it carries; any
# other warning or error fails.
lintian --fail-on error,warning --display-info "$deb" || fail "lintian found problems in the .deb"
# No maintainer scripts: nothing runs when it is installed or removed (the modules are private, so no
# ldconfig either).
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '^$' | sort | tr '\n' ' ')
[ "$control" = "control md5sums " ] || fail "the .deb's control part is not just control and md5sums: $control"
# Installed-Size (KiB) is what the files take: their sizes, each rounded up to a KiB as dpkg counts them, and
# a KiB for each link and folder. The `node` link must not bring Node.js's own size with it.
read -r files_kib entries < <(dpkg-deb --fsys-tarfile "$deb" | tar -tv |
  awk '{ n++; kib += int(($3 + 1023) / 1024) } END { print kib, n }')
installed_kib=$(dpkg-deb --field "$deb" Installed-Size)
[ "$installed_kib" -ge "$files_kib" ] && [ "$installed_kib" -le $((files_kib + entries)) ] ||
  fail "Installed-Size is $installed_kib KiB for $files_kib KiB of files"
echo "Installed-Size: $installed_kib KiB for $files_kib KiB in $entries files and folders"
# Stripped ELF files, whose debug information the -dbgsym package holds under its build id.
unpacked=$work/deb-files
dpkg-deb -x "$deb" "$unpacked"
dpkg-deb -x "$ddeb" "$work/ddeb-files"
for program in usr/lib/pellix/pellix usr/lib/pellix/libpellix-session.so usr/lib/pellix/libpellix-desktop-ui.so \
  usr/lib/pellix/libpellix-http-curl.so; do
  ! has_section "$unpacked/$program" .debug_info || fail "$program carries debug information"
  build_id=$(readelf -n "$unpacked/$program" | sed -n 's/.*Build ID: \([0-9a-f]*\)$/\1/p')
  debug_file=$work/ddeb-files/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
  [ -n "$build_id" ] && has_section "$debug_file" .debug_info ||
    fail "the -dbgsym package holds no debug information for $program (build id '$build_id')"
done
# dpkg's list of each package's files and their MD5s, by their paths relative to the root.
for package in "$deb" "$ddeb"; do
  md5sums=$(dpkg-deb --ctrl-tarfile "$package" | tar -xO ./md5sums)
  expected=$(dpkg-deb --fsys-tarfile "$package" | tar -tv | awk '$1 ~ /^-/ { print $6 }' | sed 's|^\./||' | sort)
  [ "$(awk '{ print $2 }' <<<"$md5sums")" = "$expected" ] ||
    fail "$(basename "$package")'s md5sums does not name its files by their paths: $(head -n 3 <<<"$md5sums")"
done
(cd "$unpacked" && md5sum --check --quiet) < <(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./md5sums) ||
  fail "the .deb's md5sums does not match its files"
[ "$(readlink "$unpacked/usr/lib/pellix/node")" = ../../bin/node ] ||
  fail "the .deb's node link is not ../../bin/node: $(readlink "$unpacked/usr/lib/pellix/node")"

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

echo "--- pellix from the PATH speaks the user's language"
# /usr/lib/pellix/pellix finds its catalogues in /usr/share/locale.
"${session[@]}" LANGUAGE=de pellix --help | grep -qx 'Aufruf:' || fail "pellix --help is not German under LANGUAGE=de"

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
! pellix_installed || fail "pellix is still installed"
[ ! -e /usr/bin/pellix ] && [ ! -e /usr/lib/pellix ] || fail "files of the package are left"
# With no maintainer scripts and no configuration files, a removal leaves nothing to purge (no "rc" state).
[ -z "$(dpkg-query -W -f='${db:Status-Abbrev}' pellix 2>/dev/null)" ] ||
  fail "dpkg still records pellix after its removal: $(dpkg-query -W -f='${db:Status-Abbrev}' pellix)"

echo "--- $(basename "$rpm")"
rpm -qip "$rpm"
# The same layout as the .deb, every path owned by the package (no folder that the system owns).
expected_rpm_files="/usr/bin/pellix
/usr/lib/pellix
/usr/lib/pellix/libpellix-desktop-ui.so
/usr/lib/pellix/libpellix-http-curl.so
/usr/lib/pellix/libpellix-session.so
/usr/lib/pellix/node
/usr/lib/pellix/pellix
/usr/lib/pellix/resources
/usr/lib/pellix/resources/app
/usr/lib/pellix/resources/app/dist
/usr/lib/pellix/resources/app/dist/src
/usr/lib/pellix/resources/app/dist/src/bin
/usr/lib/pellix/resources/app/dist/src/bin/desktop.js
/usr/share/applications/app.pellix.Pellix.desktop
/usr/share/dbus-1/services/app.pellix.Pellix.service
/usr/share/doc/pellix
/usr/share/doc/pellix/copyright
/usr/share/icons/hicolor/scalable/apps/app.pellix.Pellix.svg
/usr/share/metainfo/app.pellix.Pellix.metainfo.xml"
# And a catalogue per language, in folders that the system owns.
expected_rpm_files=$(grep -v '^#' po/LINGUAS | sed 's|.*|/usr/share/locale/&/LC_MESSAGES/pellix.mo|' |
  cat - <(echo "$expected_rpm_files") | sort)
rpm_files=$(rpm -qlp "$rpm" | sort)
[ "$rpm_files" = "$expected_rpm_files" ] ||
  fail "the .rpm's files differ from the layout: $(diff <(echo "$expected_rpm_files") <(echo "$rpm_files"))"
rpm_links=$(rpm -qp --queryformat '[%{FILENAMES} -> %{FILELINKTOS}\n]' "$rpm")
grep -qxF '/usr/lib/pellix/node -> ../../bin/node' <<<"$rpm_links" || fail "the .rpm's node link: $rpm_links"
grep -qxF '/usr/bin/pellix -> ../lib/pellix/pellix' <<<"$rpm_links" || fail "the .rpm's pellix link: $rpm_links"
# It needs the distribution's nodejs, and the libraries that rpmbuild finds the program and modules using.
requires=$(rpm -qp --requires "$rpm")
for capability in nodejs 'libgtk-3.so.0()(64bit)' 'libayatana-appindicator3.so.1()(64bit)' 'libcurl.so.4()(64bit)' \
  'libglib-2.0.so.0()(64bit)'; do
  grep -qxF "$capability" <<<"$requires" || fail "the .rpm does not require $capability: $requires"
done
echo "--- rpmlint $(basename "$rpm")"
# Accepted findings, each with its reason, are in packaging/pellix.rpmlintrc; any error fails.
rpmlint --rpmlintrc packaging/pellix.rpmlintrc "$rpm" | tee "$work/rpmlint.txt"
grep -Eq '^ *[0-9]+ packages and [0-9]+ specfiles checked; 0 errors, 0 warnings' "$work/rpmlint.txt" ||
  fail "rpmlint found problems in the .rpm"
echo "--- install and remove $(basename "$rpm") in a scratch root"
# The scratch root's rpm database knows no other package, so neither nodejs nor the libraries the package
# requires are in it: --nodeps installs it regardless. This checks what rpm itself does with the package
# (its files, their modes, the links), not that it runs there.
rpm_root=$work/rpm-root
rpm --root "$rpm_root" --initdb
rpm --root "$rpm_root" -i --nodeps "$rpm"
rpm --root "$rpm_root" -q pellix
[ -x "$rpm_root/usr/lib/pellix/pellix" ] || fail "the .rpm did not install /usr/lib/pellix/pellix"
[ "$(readlink "$rpm_root/usr/bin/pellix")" = ../lib/pellix/pellix ] || fail "the .rpm did not install /usr/bin/pellix"
grep -qx 'Exec=/usr/bin/pellix --gapplication-service' "$rpm_root/usr/share/dbus-1/services/app.pellix.Pellix.service" ||
  fail "the .rpm's D-Bus service does not start /usr/bin/pellix"
for program in pellix libpellix-session.so libpellix-desktop-ui.so libpellix-http-curl.so; do
  ! has_section "$rpm_root/usr/lib/pellix/$program" .debug_info || fail "the .rpm's $program carries debug information"
done
rpm --root "$rpm_root" -e pellix
! rpm --root "$rpm_root" -q pellix >/dev/null || fail "the .rpm is still installed in the scratch root"
[ ! -e "$rpm_root/usr/lib/pellix" ] && [ ! -e "$rpm_root/usr/bin/pellix" ] || fail "the .rpm's removal left files"

echo "--- $(basename "$tgz")"
tar -tzvf "$tgz"
top=$(basename "$tgz" .tar.gz)
listing=$(tar -tzvf "$tgz" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }')
for entry in "$top/bin/pellix -> ../lib/pellix/pellix" "$top/lib/pellix/pellix" "$top/lib/pellix/libpellix-desktop-ui.so" \
  "$top/lib/pellix/libpellix-http-curl.so" "$top/lib/pellix/libpellix-session.so" "$top/lib/pellix/node -> /usr/bin/node" \
  "$top/lib/pellix/resources/app/dist/src/bin/desktop.js" "$top/share/applications/app.pellix.Pellix.desktop" \
  "$top/share/icons/hicolor/scalable/apps/app.pellix.Pellix.svg" "$top/share/metainfo/app.pellix.Pellix.metainfo.xml" \
  "$top/share/dbus-1/services/app.pellix.Pellix.service" "$top/share/locale/de/LC_MESSAGES/pellix.mo"; do
  grep -qxF "$entry" <<<"$listing" || fail "the .tar.gz lacks $entry"
done
prefix=$work/tgz-prefix
mkdir -p "$prefix"
tar -xzf "$tgz" --strip-components=1 -C "$prefix"
for program in pellix libpellix-session.so libpellix-desktop-ui.so libpellix-http-curl.so; do
  ! has_section "$prefix/lib/pellix/$program" .debug_info || fail "the .tar.gz's $program carries debug information"
done
"$prefix/bin/pellix" --version
env LANG=C.UTF-8 LANGUAGE=de "$prefix/bin/pellix" --help | grep -qx 'Aufruf:' ||
  fail "the unpacked .tar.gz's pellix does not find its German catalogue"
# Unpacked anywhere, its D-Bus service starts `pellix` from the session's PATH.
grep -qx 'Exec=/usr/bin/env pellix --gapplication-service' "$prefix/share/dbus-1/services/app.pellix.Pellix.service" ||
  fail "the .tar.gz's D-Bus service names a fixed path"
echo "--- deep-link tests against the unpacked .tar.gz"
PELLIX_INSTALLED_PREFIX=$prefix python3 tests/integration/install_test.py DeepLinkTest
echo "deb_smoke: passed"
