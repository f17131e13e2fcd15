#!/usr/bin/env bash
# Compiles every source file for Windows, syntax only, with Debian's MinGW-w64 cross compiler
# against the installed Qt headers, so that the Q_OS_WIN branches cannot rot unseen on a Linux
# machine. Fails on any error and on any warning from our own files (Qt's headers are system
# headers here, so their own noise is not ours to fix).
set -euo pipefail
cd "$(dirname "$0")/.."

cxx=${VEK_MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "check_windows: $cxx not found (Debian package g++-mingw-w64-x86-64-posix)." >&2
  exit 1
fi
qt=${VEK_QT_INCLUDE:-$(qmake6 -query QT_INSTALL_HEADERS 2>/dev/null || true)}
[ -n "$qt" ] && [ -d "$qt" ] || qt=/usr/include/x86_64-linux-gnu/qt6
if [ ! -d "$qt/QtCore" ]; then
  echo "check_windows: Qt headers not found under $qt." >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The generated header, filled with stand-in deployment values.
sed -e 's|@VEK_BLOB_PUBLIC_BASE@|https://blob.example|' \
    -e 's|@VEK_DOWNLOAD_PAGE_URL@|https://www.example/download|' \
    -e 's|@VEK_UPDATE_PUBLISHER_C@|Example Publisher|' \
    src/core/build_config.h.in >"$work/build_config.h"

flags=(-std=c++20 -fsyntax-only -Wall -Wextra -DUNICODE -D_UNICODE -DQT_NO_DEBUG
       -isystem "$qt")
for module in QtCore QtNetwork QtSerialPort QtGui QtWidgets; do
  flags+=(-isystem "$qt/$module")
done
flags+=(-I src/core -I src/ui -I "$work")

mapfile -t sources < <(find src -name '*.cpp' | sort)
export cxx work
export flags_joined="${flags[*]}"
# Two at a time: the machines that run this are shared.
printf '%s\n' "${sources[@]}" | xargs -P 2 -I{} sh -c \
  'out="$work/$(echo "{}" | tr / _).log"; $cxx $flags_joined "{}" >"$out" 2>&1 || echo failed >>"$out"' \
  || true

status=0
for src in "${sources[@]}"; do
  log="$work/$(echo "$src" | tr / _).log"
  if [ -s "$log" ]; then
    cat "$log" >&2
    status=1
  fi
done
if [ $status -eq 0 ]; then
  echo "check_windows: ${#sources[@]} source files compile for Windows without warnings."
else
  echo "check_windows: errors or warnings above." >&2
fi
exit $status
