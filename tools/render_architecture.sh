#!/usr/bin/env bash
# Renders docs/architecture.dot into docs/architecture.png for the README (Graphviz).
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v dot >/dev/null 2>&1; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq graphviz >/dev/null
fi
dot -Tpng -Gdpi=110 docs/architecture.dot -o docs/architecture.png
echo "docs/architecture.png"
