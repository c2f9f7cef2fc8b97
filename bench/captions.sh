#!/usr/bin/env bash
# The captioned contact sheet of the issue that asked for captions: 200
# phone-sized photos (docs/make_caption_sheet.sh makes them) in 20 columns
# of 128-pixel cells with each file's name under its picture, written as
# JPEG. The quiltra tool (--caption '%f'; all CPUs, and one thread) beside
# ImageMagick's montage -label '%f' with the same cells, timed side by side
# by hyperfine in one run, with the same sheet without captions for their
# own cost.
#
#     bench/captions.sh [BUILD-FOLDER]    (default build; RUNS=5 by default)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
runs=${RUNS:-5}
photos=$build/caption-photos
bash "$root/docs/make_caption_sheet.sh" --photos "$photos"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
tool=$build/tools/quiltra
command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)"; exit 1; }
[ -x /usr/bin/montage ] || { echo "needs ImageMagick's montage (apt-get install imagemagick)"; exit 1; }
# Debian's ImageMagick policy caps its pixel cache at 1 GiB of disk, too
# little to hold 200 decoded photos at once as montage does; a policy of
# our own, for this run only, lifts the caps.
mkdir -p "$out/policy"
cat > "$out/policy/policy.xml" <<'XML'
<policymap>
  <policy domain="resource" name="memory" value="8GiB"/>
  <policy domain="resource" name="map" value="16GiB"/>
  <policy domain="resource" name="area" value="16GP"/>
  <policy domain="resource" name="disk" value="32GiB"/>
</policymap>
XML
export MAGICK_CONFIGURE_PATH=$out/policy
hyperfine --warmup 1 --runs "$runs" --export-markdown "$out/table.md" \
    -n "quiltra grid --caption '%f'" \
    "$tool grid $photos/IMG_*.jpg --columns 20 --cell 128 --gap 8 --caption '%f' --background white -o $out/q.jpg" \
    -n "quiltra grid --caption '%f' --threads 1" \
    "$tool grid $photos/IMG_*.jpg --columns 20 --cell 128 --gap 8 --caption '%f' --background white --threads 1 -o $out/q1.jpg" \
    -n "quiltra grid, no captions, --threads 1" \
    "$tool grid $photos/IMG_*.jpg --columns 20 --cell 128 --gap 8 --background white --threads 1 -o $out/q0.jpg" \
    -n "montage -label '%f'" \
    "/usr/bin/montage -label '%f' $photos/IMG_*.jpg -tile 20x -geometry 128x128+4+4 $out/m.jpg"
cat "$out/table.md"
