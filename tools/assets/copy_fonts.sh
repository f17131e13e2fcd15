#!/bin/sh
# Copies the bundled UI fonts from Debian packages into assets/fonts/.
# Inter stands in for Segoe UI and JetBrains Mono for Consolas, so the UI looks the
# same on systems that lack the Windows fonts. Run by hand; the build only embeds the files.
#
# Needs: apt-get install fonts-inter fonts-jetbrains-mono
set -eu

repo=$(cd "$(dirname "$0")/../.." && pwd)
out="$repo/assets/fonts"
inter=/usr/share/fonts/opentype/inter
jbm=/usr/share/fonts/truetype/jetbrains-mono

for f in "$inter/Inter-Regular.otf" "$inter/Inter-Bold.otf" \
         "$jbm/JetBrainsMono-Regular.ttf" "$jbm/JetBrainsMono-Bold.ttf" \
         /usr/share/doc/fonts-inter/copyright /usr/share/doc/fonts-jetbrains-mono/copyright; do
    [ -f "$f" ] || { echo "missing $f (install fonts-inter fonts-jetbrains-mono)" >&2; exit 1; }
done

mkdir -p "$out"
cp "$inter/Inter-Regular.otf" "$inter/Inter-Bold.otf" \
   "$jbm/JetBrainsMono-Regular.ttf" "$jbm/JetBrainsMono-Bold.ttf" "$out/"

# Debian keeps the OFL text indented inside its copyright file; pull it out as plain text.
ofl_text() {
    sed -n '/^License: OFL-1.1$/,/^License: Apache-2.0$/p' /usr/share/doc/fonts-inter/copyright |
        sed -e '1d' -e '$d' -e 's/^ //' -e 's/^\.$//' |
        sed -e ':a' -e '/^\n*$/{$d;N;ba' -e '}'
}

# Both font files declare OFL-1.1 in their own name table; the licence travels with
# them as the OFL requires. Debian's packaging record is appended for provenance.
write_licence() { # $1 file, $2 copyright line, $3 debian copyright file
    {
        echo "$2"
        echo
        echo "This Font Software is licensed under the SIL Open Font License, Version 1.1."
        echo "This license is copied below, and is also available with a FAQ at:"
        echo "https://openfontlicense.org"
        echo
        echo "-----------------------------------------------------------"
        echo "SIL OPEN FONT LICENSE Version 1.1 - 26 February 2007"
        echo "-----------------------------------------------------------"
        echo
        ofl_text
        echo
        echo
        echo "==========================================================="
        echo "Debian packaging record ($3):"
        echo "==========================================================="
        echo
        cat "$3"
    } > "$1"
}

write_licence "$out/Inter-LICENSE.txt" \
    "Copyright (c) 2016-2022 The Inter Project Authors (https://github.com/rsms/inter)" \
    /usr/share/doc/fonts-inter/copyright
write_licence "$out/JetBrainsMono-LICENSE.txt" \
    "Copyright 2020 The JetBrains Mono Project Authors (https://github.com/JetBrains/JetBrainsMono)" \
    /usr/share/doc/fonts-jetbrains-mono/copyright

ls -l "$out"
