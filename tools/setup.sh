#!/usr/bin/env bash
# Installs what is missing on Debian 12 and builds into build/. Shared by ./run and ./test.
set -euo pipefail
cd "$(dirname "$0")/.."

need_packages=(g++ make cmake pkg-config qt6-base-dev qt6-serialport-dev libgl-dev)
if [ "${VEK_WITH_TESTS:-0}" = 1 ]; then
  # The cross compiler checks the Windows-only code (tools/check_windows.sh); curl and time
  # are the download benchmark's peer and its meter.
  need_packages+=(libgtest-dev libgmock-dev adb curl time g++-mingw-w64-x86-64-posix)
fi

missing=()
for pkg in "${need_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      sudo_cmd=(sudo)
    else
      echo "Missing packages (${missing[*]}) and no sudo: run this as root once." >&2
      exit 1
    fi
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

tests_flag=OFF
[ "${VEK_WITH_TESTS:-0}" = 1 ] && tests_flag=ON
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEK_BUILD_TESTS="$tests_flag" >/dev/null
cmake --build build -j2
