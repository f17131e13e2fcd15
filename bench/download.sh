#!/usr/bin/env bash
# Builds and runs the download benchmark alone: download_file against curl on loopback.
# Arguments are file sizes in MB (default: 20 200).
set -euo pipefail
cd "$(dirname "$0")/.."
for tool in /usr/bin/time /usr/bin/curl; do
  [ -x "$tool" ] || { echo "bench/download.sh needs $tool (Debian packages: time, curl)" >&2; exit 1; }
done
[ -d build ] || cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target bench_download -j2 >/dev/null
echo "| benchmark | tool | peer | ratio | meaning |"
echo "|---|---|---|---|---|"
cd build/bench && ./bench_download "$@"
