#!/usr/bin/env bash
# Builds the Debian package as it is shipped, from a Release build in a temporary build folder,
# unpacks it, and checks that the program inside is stripped and runs. The build is made with
# -DVEK_DEBUG_PACKAGE=ON, so the same build also gives the -dbgsym package, which must hold the
# debug information the program went without; the plain package (the default: CPACK_STRIP_FILES,
# no -dbgsym) is made from it too. A full Release build: minutes on two cores. Not part of CI.
# Usage: tools/check_package.sh [build-folder]   (a folder given is kept and built again in
# place; by default the build is made in a temporary folder and removed)
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
build="${1:-$work/build}"
jobs="${JOBS:-2}"

fail() { echo "FAIL: $*" >&2; exit 1; }
size() { stat -c %s "$1"; }
one() {  # the one file matching a pattern, or a failure naming what was found
  local found=("$@")
  [ ${#found[@]} -eq 1 ] && [ -e "${found[0]}" ] || fail "expected one file, found: ${found[*]:-none}"
  echo "${found[0]}"
}

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVEK_BUILD_TESTS=OFF \
  -DVEK_DEBUG_PACKAGE=ON "${launcher[@]}" >"$work/configure.log"
nice cmake --build "$build" -j"$jobs" --target vek-provisioning-tool >"$work/build.log" \
  || { tail -40 "$work/build.log"; exit 1; }
# The default package, and the one with its -dbgsym beside it.
(cd "$build" && cpack -G DEB -B "$work/plain" -D CPACK_DEBIAN_DEBUGINFO_PACKAGE=OFF \
  -D CPACK_STRIP_FILES=ON >"$work/cpack-plain.log") || { cat "$work/cpack-plain.log"; exit 1; }
(cd "$build" && cpack -G DEB -B "$work/dbg" >"$work/cpack-dbg.log") \
  || { cat "$work/cpack-dbg.log"; exit 1; }

shopt -s nullglob
want="Vek Provisioning Tool $(sed -n 's/^project(VekProvisioningTool VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")"
check_program() {  # unpacks a package and checks its program: stripped, and it answers
  local deb="$1" root="$2"
  dpkg-deb -x "$deb" "$root"
  local program="$root/usr/bin/vek-provisioning-tool"
  [ -x "$program" ] || fail "no usr/bin/vek-provisioning-tool in $(basename "$deb")"
  if readelf -S --wide "$program" | grep -q '\.debug_info'; then
    fail "the program in $(basename "$deb") still holds .debug_info"
  fi
  file "$program" | grep -q ', stripped' || fail "file does not call it stripped: $(file -b "$program")"
  # No display is needed to ask the version.
  local version
  version="$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" --version)"
  [ "$version" = "$want" ] || fail "--version printed '$version', expected '$want'"
  echo "OK: $(basename "$deb"): $(size "$deb") bytes; program $(size "$program") bytes, stripped; --version: $version"
}

plain="$(one "$work"/plain/vek-provisioning-tool_*.deb)"
[ -z "$(echo "$work"/plain/*dbgsym*)" ] || fail "the default package came with a -dbgsym"
check_program "$plain" "$work/root-plain"

deb="$(one "$work"/dbg/vek-provisioning-tool_*.deb)"
dbgsym="$(one "$work"/dbg/vek-provisioning-tool-dbgsym_*.*deb)"
check_program "$deb" "$work/root-dbg"
dpkg-deb -x "$dbgsym" "$work/root-dbgsym"
debug_file="$(one $(find "$work/root-dbgsym/usr/lib/debug" -type f -name '*.debug'))"
readelf -S --wide "$debug_file" 2>/dev/null | grep -q '\.debug_info' || fail "$(basename "$debug_file") holds no .debug_info"
echo "OK: $(basename "$dbgsym"): $(size "$dbgsym") bytes; ${debug_file#$work/root-dbgsym} $(size "$debug_file") bytes with .debug_info"
