#!/usr/bin/env bash
# Packs the Windows release again, signed with Authenticode by a throw-away certificate, and checks that every
# program and package is signed by it: pellix.exe and pellix.com in the ZIP and the MSI, setup.exe, the MSI,
# and the uninstaller that setup.exe writes (installed silently in a fresh Wine prefix to get it).
#
# Usage: tests/packaging/sign_check.sh [BUILD_DIR]
#   BUILD_DIR (default build/windows-release) is a build of the windows-release preset; its bundle is packed
#   again (pack.cmake with its pack-settings.cmake) into a temporary folder, so its own unsigned packages
#   stay as they are. No timestamp server is asked (none is reachable from CI).
#
# The key has a password, given as the environment variable PELLIX_SIGN_PASSWORD, which must never show in
# the build's output; a second signing takes it from a file. A certificate that did not sign the files must
# not verify them.
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD
fail() {
  echo "sign_check: $*" >&2
  exit 1
}
build=$(cd "${1:-build/windows-release}" && pwd)
[ -f "$build/pack-settings.cmake" ] || fail "$build is no windows-release build (no pack-settings.cmake)"
for tool in openssl osslsigncode msiextract wine; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup windows)"
done

work=$(mktemp -d /tmp/pellix-sign.XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
cd "$work"

# The throw-away certificate: self-signed, for code signing, its key encrypted with a random password.
password=$(openssl rand -hex 16)
printf '%s' "$password" >password
openssl req -x509 -newkey rsa:3072 -sha256 -days 2 -subj "/CN=Pellix throw-away signing/O=Pellix" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
  -keyout key.pem -passout file:password -out cert.pem 2>/dev/null
openssl req -x509 -newkey rsa:3072 -sha256 -days 2 -subj "/CN=Someone else" -noenc \
  -keyout other-key.pem -out other.pem 2>/dev/null

echo "--- packing signed"
start=$SECONDS
PELLIX_SIGN_PASSWORD=$password cmake -DSETTINGS="$build/pack-settings.cmake" -DSTAGING_DIR="$work/staging" \
  -DPACKAGES_DIR="$work/packages" -DSIGN_CERT="$work/cert.pem" -DSIGN_KEY="$work/key.pem" \
  -P "$source_dir/packaging/windows/pack.cmake" >pack.log 2>&1 || { cat pack.log; fail "packing signed failed"; }
echo "packed in $((SECONDS - start)) s"
! grep -qF "$password" pack.log || fail "the key's password shows in the build's output"

verify() { # FILE [CA]: osslsigncode's verdict on FILE's signature, with CA as the one trusted certificate
  osslsigncode verify -CAfile "${2:-cert.pem}" -in "$1" >verify.log 2>&1 || { cat verify.log; return 1; }
  grep -q "Signature verification: ok" verify.log || { cat verify.log; return 1; }
}
checked=()
check() { # FILE NAME
  verify "$1" || fail "$2: not signed by the throw-away certificate"
  ! verify "$1" other.pem >/dev/null 2>&1 || fail "$2: verified with a certificate that did not sign it"
  checked+=("$2")
}
packages=$work/packages
msi=$(echo "$packages"/*.msi)
setup=$(echo "$packages"/*-setup.exe)
check "$setup" setup.exe
check "$msi" "$(basename "$msi")"
mkdir zip msi
(cd zip && python3 -m zipfile -e "$(echo "$packages"/*.zip)" .)
msiextract -C msi "$msi" >/dev/null
for name in pellix.exe pellix.com; do
  check "zip/Pellix/$name" "$name in the ZIP"
  check "msi/Pellix/$name" "$name in the MSI"
done
# node.exe keeps the signature it came with (the Node.js project's), which is not Pellix's to replace.

# The uninstaller is made by the installer when it runs: install silently, check what it wrote.
wineboot --init >/dev/null 2>&1
wine "$setup" /S "/D=Z:${work//\//\\}\\installed" >/dev/null 2>&1 || fail "the signed installer failed"
[ -f installed/uninstall.exe ] || fail "the signed installer wrote no uninstall.exe"
check installed/uninstall.exe "uninstall.exe as installed"
check installed/pellix.exe "pellix.exe as installed"

# The same key with its password from a file.
cp zip/Pellix/pellix.com again.com
osslsigncode remove-signature -in again.com -out unsigned.com >/dev/null
python3 "$source_dir/packaging/release.py" sign unsigned.com --cert cert.pem --key key.pem --password-file password \
  >/dev/null
check unsigned.com "pellix.com signed with the password from a file"

echo "sign_check: signed and verified: ${checked[*]}"
