#!/usr/bin/env bash
# The main job: install what is missing, build the library and the tool in
# build/, then compose the bundled samples into out/ and print the paths.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" --target quiltra_tool -j "$jobs"

tool="$root/build/tools/quiltra"
s="$root/samples"
out="$root/out"
mkdir -p "$out"

# A badge on a photo, a day-to-night fade, a strip and a contact sheet.
"$tool" overlay "$s/day.jpg" "$s/badge.png" "$out/overlay.png" --x 16 --y 40 --opacity 0.85
"$tool" blend "$s/day.jpg" "$s/night.jpg" "$out/blend.png" --alpha 0.6
"$tool" concat "$s/day.jpg" "$s/badge.png" "$s/banner.png" "$s/tiles.bmp" -o "$out/strip.png"
# The sheet takes its list from standard input, as a long list of photos
# would; JPEG has no alpha, so the empty cells come out black.
printf '%s\n' "$s/day.jpg" "$s/night.jpg" "$s/badge.png" "$s/banner.png" "$s/tiles.bmp" |
  "$tool" grid - --columns 3 --cell 128 -o "$out/sheet.jpg"

echo "wrote:"
for f in overlay.png blend.png strip.png sheet.jpg; do
  echo "  $out/$f"
done
