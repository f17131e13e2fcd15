#!/usr/bin/env bash
# Renders every page offscreen into docs/screenshots/, empty and at work against the test
# doubles (run after ./test or ./run has built once).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build --target vek-screenshot -j2
./build/vek-screenshot docs/screenshots
