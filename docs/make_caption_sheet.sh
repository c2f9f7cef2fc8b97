#!/usr/bin/env bash
# Makes the README's captioned contact sheet: 200 phone-sized photos named
# IMG_0001.jpg .. IMG_0200.jpg (crops of the photographs of Debian's
# mate-backgrounds, made once with Pillow), laid out by the quiltra tool
# with each file's name under its picture.
#
#     docs/make_caption_sheet.sh [BUILD-FOLDER]       writes docs/sheet_captions.jpg
#     docs/make_caption_sheet.sh --photos DIR         only makes the photos in DIR
#
# The photos go to BUILD-FOLDER/caption-photos (default build/, whose tool
# is used); nothing of them goes into git.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
source_photos=/usr/share/backgrounds/mate/nature

make_photos() {
    local dir=$1
    [ -f "$dir/IMG_0200.jpg" ] && return 0
    if [ ! -d "$source_photos" ]; then
        echo "installing mate-backgrounds (the photographs the sheet is made of)"
        sudo=""
        [ "$(id -u)" -eq 0 ] || sudo="sudo"
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq mate-backgrounds >/dev/null
    fi
    mkdir -p "$dir"
    /usr/bin/python3 - "$source_photos" "$dir" <<'PY'
import os, sys
from PIL import Image
src, out = sys.argv[1], sys.argv[2]
photos = sorted(os.path.join(src, n) for n in os.listdir(src) if n.lower().endswith(".jpg"))
W, H = 2016, 1512  # a phone's 4:3, at half its sides
for i in range(200):
    im = Image.open(photos[i % len(photos)]).convert("RGB")
    # A different crop of each photo each time round, some of them portrait.
    k = i // len(photos)
    w, h = (W, H) if i % 5 else (H, W)
    scale = max(w / im.width, h / im.height) * (1 + 0.15 * (k % 4))
    im = im.resize((max(w, round(im.width * scale)), max(h, round(im.height * scale))), Image.BILINEAR)
    x = (im.width - w) * ((k * 37) % 100) // 100
    y = (im.height - h) * ((k * 53) % 100) // 100
    im.crop((x, y, x + w, y + h)).save(os.path.join(out, "IMG_%04d.jpg" % (i + 1)), quality=85)
PY
}

if [ "${1:-}" = "--photos" ]; then
    make_photos "$2"
    exit 0
fi
build=${1:-$root/build}
photos=$build/caption-photos
make_photos "$photos"
"$build/tools/quiltra" grid "$photos"/IMG_*.jpg --columns 20 --cell 96 --gap 4 --margin 8 \
    --background '#f4f4f4' --caption '%f' --font-size 11 --jpeg-quality 72 -o "$here/sheet_captions.jpg"
echo "wrote $here/sheet_captions.jpg"
