#!/bin/sh
# Regenerates assets/icons/*.png from the Lucide icon set (npm package lucide-static).
# Run by hand when the icon set changes; the build only consumes the PNGs.
#
# Needs: npm (unless LUCIDE_DIR points at an unpacked lucide-static), rsvg-convert (librsvg2-bin).
#
#   tools/assets/make_icons.sh                       # installs lucide-static $LUCIDE_VERSION into a temp dir
#   LUCIDE_DIR=/path/to/lucide-static tools/assets/make_icons.sh
set -eu

LUCIDE_VERSION=${LUCIDE_VERSION:-1.87.0}
# Light strokes because the UI is dark; the PNG background stays transparent.
COLOR=${ICON_COLOR:-#eaecef}
# 64 px keeps the icons crisp when Qt scales them to 18 logical px on 2x/3x screens.
SIZE=${ICON_SIZE:-64}

repo=$(cd "$(dirname "$0")/../.." && pwd)
out="$repo/assets/icons"

command -v rsvg-convert >/dev/null || { echo "rsvg-convert not found (apt-get install librsvg2-bin)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

if [ -z "${LUCIDE_DIR:-}" ]; then
    (cd "$tmp" && npm install --silent --no-audit --no-fund "lucide-static@$LUCIDE_VERSION" >/dev/null)
    LUCIDE_DIR="$tmp/node_modules/lucide-static"
fi
[ -d "$LUCIDE_DIR/icons" ] || { echo "no icons/ in $LUCIDE_DIR" >&2; exit 1; }

mkdir -p "$out"

# "<name the app uses> <current Lucide name>". Lucide renamed a few icons over time;
# the app keeps the old names so its resource paths do not have to follow upstream.
while read -r name src; do
    svg="$LUCIDE_DIR/icons/$src.svg"
    [ -f "$svg" ] || { echo "missing Lucide icon: $src" >&2; exit 1; }
    sed "s/currentColor/$COLOR/g" "$svg" > "$tmp/$name.svg"
    rsvg-convert -w "$SIZE" -h "$SIZE" -o "$out/$name.png" "$tmp/$name.svg"
    echo "$out/$name.png  <-  $src.svg"
done <<EOF
download         download
copy             copy
shield-check     shield-check
cpu              cpu
settings         settings
eraser           eraser
refresh-cw       refresh-cw
search           search
download-cloud   cloud-download
zap              zap
trash-2          trash-2
arrow-up-circle  circle-arrow-up
EOF

cp "$LUCIDE_DIR/LICENSE" "$out/LICENSE.txt"
echo "$out/LICENSE.txt"
