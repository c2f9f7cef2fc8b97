#!/usr/bin/env bash
# Runs the end-to-end workloads through ImageMagick, GraphicsMagick, libvips
# and Pillow (Debian's packages, installed if missing) beside the quiltra
# command-line tool, single-threaded, and prints a markdown table of median
# wall-clock times and ratios to quiltra's time in the same run. Each timing
# is the whole command, process start included; a trivial run of each tool
# is timed too so that start-up cost can be told apart. Environment:
#   QUILTRA_BENCH_BUILD  build folder (default: build-bench in the repository)
#   QUILTRA_BENCH_DIR    workload folder (default: workloads in the build folder)
#   QUILTRA_BENCH_RUNS   runs per command, medians are reported (default 5)
#   QUILTRA_BENCH_ONLY   workloads to run, comma-separated (e.g. W1,W3; default all
#                        but T1, the thumbnail of a 12000x8000 JPEG, and S1, a
#                        sheet of 1000 photos)
#   QUILTRA_BENCH_THREADS  threads of every tool (default 1): quiltra --threads,
#                        the Magicks' thread limit, VIPS_CONCURRENCY, and for
#                        Pillow that many worker processes making the thumbnails
#   QUILTRA_BENCH_CPUS   taskset CPU list every command is pinned to (default
#                        none; e.g. 2 for one thread, 2-9 for eight)
#   QUILTRA_OTHERS       tools to run beside quiltra, comma-separated
#                        (default imagemagick,graphicsmagick,libvips,pillow)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUILTRA_BENCH_BUILD:-$root/build-bench}
work=${QUILTRA_BENCH_DIR:-$build/workloads}
runs=${QUILTRA_BENCH_RUNS:-5}
only=${QUILTRA_BENCH_ONLY:-W1,W1p,W2,W3,W4,W5}
others=${QUILTRA_OTHERS:-imagemagick,graphicsmagick,libvips,pillow}
photos=/usr/share/backgrounds/mate/nature
[ "$runs" -ge 5 ] || { echo "QUILTRA_BENCH_RUNS must be at least 5" >&2; exit 2; }

# The same threads everywhere (one by default).
threads=${QUILTRA_BENCH_THREADS:-1}
cpus=${QUILTRA_BENCH_CPUS:-}
# Pinned: the script itself runs on those CPUs, and so every command it starts.
if [ -n "$cpus" ] && [ -z "${QUILTRA_BENCH_PINNED:-}" ]; then
  QUILTRA_BENCH_PINNED=1 exec taskset -c "$cpus" bash "${BASH_SOURCE[0]}" "$@"
fi
export MAGICK_THREAD_LIMIT=$threads OMP_NUM_THREADS=$threads OMP_THREAD_LIMIT=$threads VIPS_CONCURRENCY=$threads
export LC_ALL=C

# Debian's own programs by full path: a wrapper of the same name elsewhere on
# PATH must not be timed instead.
IM=/usr/bin/convert-im6.q16
IM_MONTAGE=/usr/bin/montage-im6.q16
IM_MOGRIFY=/usr/bin/mogrify-im6.q16
GM=/usr/bin/gm
VIPS=/usr/bin/vips
VIPSTHUMB=/usr/bin/vipsthumbnail
PY=/usr/bin/python3

have_pil() { [ -x "$PY" ] && "$PY" -c 'import PIL.Image' 2>/dev/null; }

missing=()
[ -x "$IM" ] && [ -x "$IM_MONTAGE" ] || missing+=(imagemagick)
[ -x "$GM" ] || missing+=(graphicsmagick)
[ -x "$VIPS" ] && [ -x "$VIPSTHUMB" ] || missing+=(libvips-tools)
have_pil || missing+=(python3-pil)
[ -d "$photos" ] || missing+=(mate-backgrounds)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing ${missing[*]}" >&2
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  if ! { $sudo apt-get update -qq &&
         DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"; } >&2; then
    echo "could not install ${missing[*]}; tools still missing are skipped" >&2
  fi
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j 8 --target quiltra_tool quiltra_make_workloads quiltra_bench_filters >/dev/null
QT=$build/tools/quiltra
if [ ! -f "$work/w5_top.png" ]; then
  mkdir -p "$work"
  "$build/bench/quiltra_make_workloads" "$photos" "$work" >&2
fi

case ",$only," in *,T1,*)
  [ -f "$work/big_12000x8000.jpg" ] || "$build/bench/quiltra_bench_filters" --make-big "$work" ;;
esac
big=$work/big_12000x8000.jpg

out=$build/others
rm -rf "$out"
mkdir -p "$out/tmp"
tmp=$out/tmp
w3=() w4=() s1=()
for i in 0 1 2 3 4 5 6 7; do w3+=("$work/w3_$i.jpg"); done
for i in $(seq -w 0 63); do w4+=("$work/w4_$i.jpg"); done
case ",$only," in *,S1,*)
  mkdir -p "$work/s1"
  for i in $(seq 0 999); do
    f=$work/s1/p$(printf %04d "$i").jpg
    [ -e "$f" ] || ln -s "../w4_$(printf %02d $((i % 64))).jpg" "$f"
    s1+=("$f")
  done ;;
esac

# ---- the commands: one function per tool and workload ----------------------
# The overlay's pair: W1's, or W5's small one (see the W5 functions below).
ov_base=$work/w1_base.jpg ov_top=$work/w1_top.png
# quiltra, the reference of every ratio.
quiltra_W1()  { "$QT" overlay "$ov_base" "$ov_top" "$1" --x 100 --y 100 --opacity 0.7; }
quiltra_W2()  { "$QT" blend "$work/w2_a.jpg" "$work/w2_b.jpg" "$1" --alpha 0.5; }
quiltra_W3()  { "$QT" concat "${w3[@]}" --no-orient --threads "$threads" -o "$1"; }
quiltra_W4()  { "$QT" grid "${w4[@]}" --columns 8 --cell 256 --filter nearest --no-orient -o "$1"; }
# T1: a thumbnail that fits 200 x 200, each tool's box-averaging or default
# shrinking way (quiltra: the area filter).
quiltra_T1()  { "$QT" resize "$big" "$1" --width 200 --height 200 --filter area --threads "$threads"; }
# S1: 1000 photos of about 1920 x 1080 (the W4 photos in turn) on a sheet of
# 40 columns of 200 x 200 cells, JPEG out; each tool's box-averaging or
# default shrinking way (quiltra: the area filter, and its tool's default
# shrink on load; the Magicks told the size they need).
quiltra_S1() { "$QT" grid "${s1[@]}" --columns 40 --cell 200 --filter area --no-orient --threads "$threads" -o "$1"; }
quiltra_start() { "$QT" --version; }

# JPEG quality 90 as the library writes it; for PNG output the Magicks read
# -quality as zlib level and filter (90: level 9, no filter, several times
# slower), so PNG gets their defaults.
magick_q() { q=(); case $1 in *.jpg) q=(-quality 90) ;; esac; }

# ImageMagick 6: the overlay's alpha scaled by 0.7, then composited over.
im_W1() { magick_q "$1"; "$IM" -limit thread "$threads" "$ov_base" \( "$ov_top" -channel A -evaluate multiply 0.7 +channel \) \
            -geometry +100+100 -composite "${q[@]}" "$1"; }
im_W2() { "$IM" -limit thread "$threads" "$work/w2_a.jpg" "$work/w2_b.jpg" -compose blend -define compose:args=50 -composite \
            -quality 90 "$1"; }
im_W3() { "$IM" -limit thread "$threads" "${w3[@]}" +append -quality 90 "$1"; }
im_W4() { "$IM_MONTAGE" -limit thread "$threads" "${w4[@]}" -tile 8x -geometry '256x256>+0+0' -background none -depth 8 "$1"; }
im_T1() { "$IM" -limit thread "$threads" "$big" -thumbnail '200x200>' -quality 90 "$1"; }
# (Debian's policy caps ImageMagick's pixel cache far below 1000 decoded
# photos, so its thumbnails are made first, one at a time, by mogrify.)
im_S1() { rm -rf "$tmp/im" && mkdir -p "$tmp/im" &&
          "$IM_MOGRIFY" -limit thread "$threads" -define jpeg:size=400x400 -thumbnail '200x200>' -path "$tmp/im" \
            -format miff "${s1[@]}" &&
          "$IM_MONTAGE" -limit thread "$threads" "$tmp"/im/p*.miff -tile 40x -geometry '200x200>+0+0' \
            -background black -quality 90 "$1"; }
im_start() { "$IM" -version; }

# GraphicsMagick: -dissolve scales the composited image's opacity.
gm_W1() { magick_q "$1"; "$GM" composite -limit threads "$threads" -geometry +100+100 -dissolve 70 "$ov_top" "$ov_base" \
            "${q[@]}" "$1"; }
gm_W2() { "$GM" composite -limit threads "$threads" -dissolve 50 "$work/w2_b.jpg" "$work/w2_a.jpg" -quality 90 "$1"; }
gm_W3() { "$GM" convert -limit threads "$threads" "${w3[@]}" +append -quality 90 "$1"; }
# (montage's layout options must come before the images they apply to)
gm_W4() { "$GM" montage -limit threads "$threads" -tile 8x -geometry '256x256>+0+0' -background none "${w4[@]}" -depth 8 "$1"; }
gm_T1() { "$GM" convert -limit threads "$threads" -size 400x400 "$big" -thumbnail '200x200>' -quality 90 "$1"; }
gm_S1() { "$GM" montage -limit threads "$threads" -tile 40x -geometry '200x200>+0+0' -background black \
            -size 400x400 "${s1[@]}" -quality 90 "$1"; }
gm_start() { "$GM" version; }

# libvips: the command line does one operation per process, so two-step jobs
# pass the intermediate through vips' own uncompressed format (.v).
vips_W1() { "$VIPS" linear "$ov_top" "$tmp/top.v" "1 1 1 0.7" "0 0 0 0" --uchar &&
            "$VIPS" composite2 "$ov_base" "$tmp/top.v" "$(vips_out "$1")" over --x 100 --y 100; }
vips_W2() { "$VIPS" add "$work/w2_a.jpg" "$work/w2_b.jpg" "$tmp/sum.v" &&
            "$VIPS" linear "$tmp/sum.v" "$(vips_out "$1")" 0.5 0 --uchar; }
vips_W3() { "$VIPS" arrayjoin "${w3[*]}" "$(vips_out "$1")" --across 8; }
vips_W4() { rm -f "$tmp"/w4_*.v &&
            "$VIPSTHUMB" --size '256x256>' -o "$tmp/%s.v" "${w4[@]}" &&
            "$VIPS" arrayjoin "$(printf "$tmp/%s.v " $(seq -f 'w4_%02g' 0 63))" "$(vips_out "$1")" --across 8 \
              --hspacing 256 --vspacing 256 --halign centre --valign centre --background 0; }
vips_T1() { "$VIPSTHUMB" "$big" --size '200x200>' -o "$1[Q=90]"; }
vips_S1() { rm -f "$tmp"/p*.v &&
            "$VIPSTHUMB" --size '200x200>' -o "$tmp/%s.v" "${s1[@]}" &&
            "$VIPS" arrayjoin "$(printf "$tmp/%s.v " $(seq -f 'p%04g' 0 999))" "$(vips_out "$1")" --across 40 \
              --hspacing 200 --vspacing 200 --halign centre --valign centre --background 0; }
vips_start() { "$VIPS" --version; }
vips_out() { case $1 in *.jpg) echo "$1[Q=90]" ;; *) echo "$1" ;; esac; }

# Pillow, one interpreter per job like the other tools' one process.
pil_W1() { "$PY" - "$ov_base" "$ov_top" "$1" <<'EOF'
import sys
from PIL import Image
base = Image.open(sys.argv[1]).convert("RGBA")
top = Image.open(sys.argv[2]).convert("RGBA")
top.putalpha(top.getchannel("A").point(lambda v: round(v * 0.7)))
base.alpha_composite(top, (100, 100))
out = sys.argv[3]
(base.convert("RGB") if out.endswith(".jpg") else base).save(out, quality=90)
EOF
}
pil_W2() { "$PY" - "$work/w2_a.jpg" "$work/w2_b.jpg" "$1" <<'EOF'
import sys
from PIL import Image
Image.blend(Image.open(sys.argv[1]), Image.open(sys.argv[2]), 0.5).save(sys.argv[3], quality=90)
EOF
}
pil_W3() { "$PY" - "$1" "${w3[@]}" <<'EOF'
import sys
from PIL import Image
ims = [Image.open(p) for p in sys.argv[2:]]
sheet = Image.new("RGB", (sum(i.width for i in ims), max(i.height for i in ims)))
x = 0
for i in ims:
    sheet.paste(i, (x, 0))
    x += i.width
sheet.save(sys.argv[1], quality=90)
EOF
}
pil_W4() { "$PY" - "$1" "${w4[@]}" <<'EOF'
import sys
from PIL import Image
paths, cols, cell = sys.argv[2:], 8, 256
rows = (len(paths) + cols - 1) // cols
sheet = Image.new("RGBA", (cols * cell, rows * cell), (0, 0, 0, 0))
for k, p in enumerate(paths):
    im = Image.open(p)
    im.thumbnail((cell, cell))
    x, y = (k % cols) * cell, (k // cols) * cell
    sheet.paste(im, (x + (cell - im.width) // 2, y + (cell - im.height) // 2))
sheet.save(sys.argv[1])
EOF
}
pil_T1() { "$PY" - "$big" "$1" <<'EOF'
import sys
from PIL import Image
im = Image.open(sys.argv[1])
im.thumbnail((200, 200))
im.save(sys.argv[2], quality=90)
EOF
}
pil_S1() { "$PY" - "$1" "$threads" "${s1[@]}" <<'EOF'
import sys
from PIL import Image
def thumb(p):
    im = Image.open(p)
    im.thumbnail((200, 200))
    return im.mode, im.size, im.tobytes()
out, workers, paths, cols, cell = sys.argv[1], int(sys.argv[2]), sys.argv[3:], 40, 200
if workers > 1:
    from multiprocessing import Pool
    with Pool(workers) as pool:
        thumbs = pool.map(thumb, paths, chunksize=8)
else:
    thumbs = [thumb(p) for p in paths]
rows = (len(paths) + cols - 1) // cols
sheet = Image.new("RGB", (cols * cell, rows * cell))
for k, (mode, size, data) in enumerate(thumbs):
    im = Image.frombytes(mode, size, data)
    x, y = (k % cols) * cell, (k // cols) * cell
    sheet.paste(im, (x + (cell - im.width) // 2, y + (cell - im.height) // 2))
sheet.save(out, quality=90)
EOF
}
pil_start() { "$PY" -c 'import PIL.Image'; }

# W5: every tool's W1 command on the 800 × 600 pair.
for t in quiltra im gm vips pil; do
  eval "${t}_W5() { ov_base=\$work/w5_base.jpg ov_top=\$work/w5_top.png ${t}_W1 \"\$@\"; }"
done

# ---- timing -----------------------------------------------------------------
declare -A label=([quiltra]=quiltra [im]=ImageMagick [gm]=GraphicsMagick [vips]=libvips [pil]=Pillow)
tools=(quiltra)
for t in ${others//,/ }; do
  case $t in
    imagemagick) [ -x "$IM" ] && [ -x "$IM_MONTAGE" ] && tools+=(im) || echo "skipping ImageMagick: $IM not found" >&2 ;;
    graphicsmagick) [ -x "$GM" ] && tools+=(gm) || echo "skipping GraphicsMagick: $GM not found" >&2 ;;
    libvips) [ -x "$VIPS" ] && [ -x "$VIPSTHUMB" ] && tools+=(vips) || echo "skipping libvips: $VIPS not found" >&2 ;;
    pillow) have_pil && tools+=(pil) || echo "skipping Pillow: $PY cannot import PIL" >&2 ;;
    *) echo "unknown tool $t (imagemagick, graphicsmagick, libvips, pillow)" >&2; exit 2 ;;
  esac
done

# The workload, its operation's function suffix and its output file.
declare -A op=([W1]=W1 [W1p]=W1 [W2]=W2 [W3]=W3 [W4]=W4 [W5]=W5 [T1]=T1 [S1]=S1)
declare -A ext=([W1]=jpg [W1p]=png [W2]=jpg [W3]=jpg [W4]=png [W5]=jpg [T1]=jpg [S1]=jpg)
declare -A title=([W1]="W1 overlay, JPEG out" [W1p]="W1p overlay, PNG out" [W2]="W2 blend, JPEG out"
                  [W3]="W3 concat, JPEG out" [W4]="W4 grid, PNG out" [W5]="W5 overlay 800×600, JPEG out"
                  [T1]="T1 12000×8000 JPEG to fit 200×200, JPEG out"
                  [S1]="S1 1000 photos, 200 px cells, JPEG out")
jobs=(start)
for w in ${only//,/ }; do
  [ -n "${op[$w]:-}" ] || { echo "unknown workload $w (W1, W1p, W2, W3, W4, W5, T1, S1)" >&2; exit 2; }
  jobs+=("$w")
done

now() { date +%s%N; }
# Times one command in milliseconds; a failure stops the script with the
# command's own messages.
time_ms() {
  local t0 t1 log=$out/last.log
  t0=$(now)
  if ! "$@" >"$log" 2>&1; then
    echo "failed: $*" >&2
    cat "$log" >&2
    exit 1
  fi
  t1=$(now)
  echo $(( (t1 - t0) / 1000 ))
}

declare -A times ratios
for job in "${jobs[@]}"; do
  echo "timing $job" >&2
  for ((r = 0; r < runs; r++)); do
    # Rotate the order from run to run so that no tool always follows the
    # same neighbour.
    n=${#tools[@]}
    declare -A us=()
    for ((k = 0; k < n; k++)); do
      t=${tools[$(( (k + r) % n ))]}
      if [ "$job" = start ]; then
        us[$t]=$(time_ms "${t}_start")
      else
        us[$t]=$(time_ms "${t}_${op[$job]}" "$out/${job}_$t.${ext[$job]}")
      fi
    done
    for t in "${tools[@]}"; do
      times[$job,$t]+="${us[$t]} "
      ratios[$job,$t]+="$(awk -v a="${us[$t]}" -v b="${us[quiltra]}" 'BEGIN { printf "%.4f", a / b }') "
    done
    unset us
  done
done

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
fmt_ms() { awk -v u="$1" 'BEGIN { m = u / 1000; if (m >= 1000) printf "%.2f s", m / 1000; else printf "%.0f ms", m }'; }

head="| workload |"
rule="|---|"
for t in "${tools[@]}"; do
  head+=" ${label[$t]} |"
  rule+="---|"
  [ "$t" = quiltra ] || { head+=" ratio |"; rule+="---|"; }
done
echo
echo "$head"
echo "$rule"
for job in "${jobs[@]}"; do
  if [ "$job" = start ]; then row="| process start (trivial run) |"; else row="| ${title[$job]} |"; fi
  for t in "${tools[@]}"; do
    row+=" $(fmt_ms "$(echo "${times[$job,$t]}" | median)") |"
    [ "$t" = quiltra ] || row+=" $(printf '%.2f' "$(echo "${ratios[$job,$t]}" | median)") |"
  done
  echo "$row"
done
echo
echo "Wall clock of the whole command, process start included, median of $runs runs;"
echo "ratio: median of the per-run ratios to quiltra's time in the same run (above 1: slower than quiltra)."
echo "$threads thread(s) each (MAGICK_THREAD_LIMIT and -limit thread, OMP_NUM_THREADS, VIPS_CONCURRENCY,"
echo "quiltra --threads where the command takes it, Pillow worker processes for S1)${cpus:+, pinned to CPUs $cpus}."
echo "The other tools do the same job, not the same pixels: their resampling, compositing, rounding"
echo "and encoder settings differ, so their outputs (in $out) are not identical to quiltra's."
