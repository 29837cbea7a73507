#!/usr/bin/env bash
# Rebuilds the release packages a second time and checks that they are the same bytes as the first build's.
#
# The second build is made from a copy of this checkout's files (what git tracks, and untracked files it does
# not ignore, as they are in the working tree) in another folder, with another umask, locale and time zone,
# with the clock set days ahead while it packs, so that any build path, time stamp, file order or file mode that
# finds its way into a package shows up as a difference. Both builds take SOURCE_DATE_EPOCH from the last
# commit (or from the environment, when it is set): the first build must have been packed with the same
# value (scripts/test and tests/packaging/deb_smoke.sh export it). On a difference, diffoscope shows where.
#
# Usage: tests/packaging/rebuild_check.sh linux [FIRST_BUILD_DIR]
#          FIRST_BUILD_DIR (default build/release) holds the first build's packages/, made by cpack
#          (tests/packaging/deb_smoke.sh makes them); the second build is of the release preset, only the
#          targets that the packages hold.
#        tests/packaging/rebuild_check.sh windows [FIRST_BUILD_DIR]
#          FIRST_BUILD_DIR (default build/windows-release) holds the first build's packages/ (preset
#          windows-release); the second build reuses the first's download of the Node.js runtime.
# The second build is kept in PELLIX_REBUILD_DIR when that is set (it must not exist yet), else in a temporary
# folder that is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD

fail() {
  echo "rebuild_check: $*" >&2
  exit 1
}

kind=${1:-}
case "$kind" in
  linux) preset=release ;;
  windows) preset=windows-release ;;
  *) fail "usage: $0 linux|windows [FIRST_BUILD_DIR]" ;;
esac
first=$(cd "${2:-build/$preset}" && pwd)
[ -d "$first/packages" ] || fail "$first/packages does not exist: build the packages first"
command -v diffoscope >/dev/null || fail "diffoscope is not installed (scripts/setup test)"
command -v faketime >/dev/null || fail "faketime is not installed (scripts/setup test)"

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH

if [ -n "${PELLIX_REBUILD_DIR:-}" ]; then
  [ ! -e "$PELLIX_REBUILD_DIR" ] || fail "PELLIX_REBUILD_DIR ($PELLIX_REBUILD_DIR) exists already"
  mkdir -p "$PELLIX_REBUILD_DIR"
  work=$(cd "$PELLIX_REBUILD_DIR" && pwd)
else
  work=$(mktemp -d /tmp/pellix-rebuild.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi

# The copy: a folder of another name and depth than the checkout's, so that a path of either that is left in
# a package is not the same in both.
copy=$work/second-source
mkdir -p "$copy"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' file; do [ -e "$file" ] || [ -L "$file" ] && printf '%s\0' "$file"; done |
  tar --null -T - -cf - | tar -xf - -C "$copy"

# What differs from the first build: the umask (the first is usually 022), the locale, the time zone (14 hours
# ahead of UTC, where the day differs from UTC's for most of it), and, while packing (for Windows the whole
# build, which packs at its end), the clock (79 hours ahead: another day of the week, another hour).
if [ "$(umask)" = 0077 ]; then second_umask=022; else second_umask=077; fi
if [ "${LC_ALL:-}" = C.UTF-8 ]; then second_locale=C; else second_locale=C.UTF-8; fi
# Only the clock: NO_FAKE_STAT keeps the files' own times as they are (faketime would shift those too, as no
# later build would see them).
later=(env NO_FAKE_STAT=1 faketime -f '+79h')
second=(env LC_ALL="$second_locale" LANG="$second_locale" TZ=UTC-14)
echo "--- second build in $copy (umask $second_umask, LC_ALL=$second_locale, TZ=UTC-14, SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)"
start=$SECONDS
(
  umask "$second_umask"
  cd "$copy"
  if [ "$kind" = linux ]; then
    "${second[@]}" cmake --preset release -DPELLIX_WERROR=ON >/dev/null
    "${second[@]}" cmake --build build/release -j "$(nproc)" --target pellix pellix-session pellix-desktop-ui \
      pellix-http-curl
    cd build/release
    "${second[@]}" "${later[@]}" cpack >/dev/null
  else
    "${second[@]}" cmake --preset windows-release -DPELLIX_WERROR=ON \
      -DPELLIX_DOWNLOAD_CACHE="$source_dir/build/downloads" >/dev/null
    "${second[@]}" "${later[@]}" cmake --build --preset windows-release -j "$(nproc)"
  fi
)
echo "second build: $((SECONDS - start)) s"

# The same files, of the same bytes.
second_packages=$copy/build/$preset/packages
first_list=$(cd "$first/packages" && find . -type f | sort)
second_list=$(cd "$second_packages" && find . -type f | sort)
[ "$first_list" = "$second_list" ] ||
  fail "the builds made different files: $(diff <(echo "$first_list") <(echo "$second_list") || true)"
differ=()
while IFS= read -r file; do
  if cmp -s "$first/packages/$file" "$second_packages/$file"; then
    echo "same: ${file#./} ($(sha256sum <"$first/packages/$file" | cut -c1-16)...)"
  else
    differ+=("${file#./}")
  fi
done <<<"$first_list"
[ ${#differ[@]} -eq 0 ] && { echo "rebuild_check: $kind packages rebuilt bit for bit"; exit 0; }

for file in "${differ[@]}"; do
  echo "--- differs: $file"
  diffoscope --no-progress --text - --max-text-report-size 200000 "$first/packages/$file" "$second_packages/$file" |
    head -n 300 || true
done
fail "${#differ[@]} file(s) differ between the two builds: ${differ[*]}"
