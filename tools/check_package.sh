#!/usr/bin/env bash
# Builds the Debian package as it is shipped (a Release build, with its -dbgsym package) in a
# temporary build folder, unpacks it, and checks that the program inside is stripped, that its
# debug information went into the -dbgsym package, and that the unpacked program runs.
# A full Release build: a few minutes on two cores. Not part of CI.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
jobs="${JOBS:-2}"

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DVEK_BUILD_TESTS=OFF \
  -DVEK_DEBUG_PACKAGE=ON "${launcher[@]}" >"$work/configure.log"
nice cmake --build "$work/build" -j"$jobs" --target vek-provisioning-tool >"$work/build.log" \
  || { tail -40 "$work/build.log"; exit 1; }
(cd "$work/build" && cpack -G DEB >"$work/cpack.log") || { cat "$work/cpack.log"; exit 1; }

fail() { echo "FAIL: $*" >&2; exit 1; }
shopt -s nullglob
debs=("$work"/build/vek-provisioning-tool_*.deb)
dbgsyms=("$work"/build/vek-provisioning-tool-dbgsym_*.ddeb "$work"/build/vek-provisioning-tool-dbgsym_*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one package, found: ${debs[*]:-none}"
[ ${#dbgsyms[@]} -eq 1 ] || fail "expected one -dbgsym package, found: ${dbgsyms[*]:-none}"
deb="${debs[0]}"
dbgsym="${dbgsyms[0]}"

dpkg-deb -x "$deb" "$work/root"
program="$work/root/usr/bin/vek-provisioning-tool"
[ -x "$program" ] || fail "no usr/bin/vek-provisioning-tool in $(basename "$deb")"
if readelf -S --wide "$program" | grep -q '\.debug_info'; then
  fail "the packaged program still holds .debug_info"
fi
file "$program" | grep -q ', stripped' || fail "file does not call the program stripped: $(file -b "$program")"

dpkg-deb -x "$dbgsym" "$work/dbg"
debug_files=()
while IFS= read -r -d '' f; do debug_files+=("$f"); done \
  < <(find "$work/dbg/usr/lib/debug" -type f -name '*.debug' -print0)
[ ${#debug_files[@]} -ge 1 ] || fail "no .debug file in $(basename "$dbgsym")"
readelf -S --wide "${debug_files[0]}" | grep -q '\.debug_info' \
  || fail "$(basename "${debug_files[0]}") holds no .debug_info"

# No display is needed to ask the version.
version="$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" --version)"
want="Vek Provisioning Tool $(sed -n 's/^project(VekProvisioningTool VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")"
[ "$version" = "$want" ] || fail "--version printed '$version', expected '$want'"

size() { stat -c %s "$1"; }
echo "OK: $(basename "$deb") $(size "$deb") bytes; program $(size "$program") bytes, stripped"
echo "OK: $(basename "$dbgsym") $(size "$dbgsym") bytes; $(basename "${debug_files[0]}") $(size "${debug_files[0]}") bytes"
echo "OK: $version"
