#!/usr/bin/env bash
# Installs a built quiltra into a temporary prefix, checks what landed there,
# then builds the consumer against it twice (find_package, pkg-config) and
# runs both builds and the installed tool.
#   run.sh BUILD_DIR SAMPLES_DIR C_COMPILER [EXTRA_C_FLAGS]
set -euo pipefail
build=$1 samples=$2 cc=$3 flags=${4:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tmp=$(mktemp -d /tmp/quiltra-consumer-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null

libdir=$(cd "$prefix" && dirname "$(find . -name 'libquiltra.so' | head -n 1)")
libdir=${libdir#./}
for f in include/quiltra.h bin/quiltra "$libdir/libquiltra.so" "$libdir/libquiltra.so.0" \
         "$libdir/pkgconfig/quiltra.pc" "$libdir/cmake/quiltra/quiltraConfig.cmake" \
         "$libdir/cmake/quiltra/quiltraConfigVersion.cmake" "$libdir/cmake/quiltra/quiltraTargets.cmake"; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
[ -L "$prefix/$libdir/libquiltra.so" ] || { echo "libquiltra.so is not a link"; exit 1; }
soname=$(readelf -d "$prefix/$libdir/libquiltra.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libquiltra.so.0 ] || { echo "SONAME is '$soname'"; exit 1; }
# Nothing installed may point back into the build or source tree.
if grep -rl -e "$build" -e "$(cd "$here/../.." && pwd)" "$prefix/$libdir/cmake" "$prefix/$libdir/pkgconfig"; then
  echo "installed package files name the build or source tree"; exit 1
fi

"$prefix/bin/quiltra" --version

echo "== find_package"
cmake -S "$here" -B "$tmp/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$tmp/cmake-build" >/dev/null
"$tmp/cmake-build/consumer" "$tmp/a.png" "$samples/day.jpg" "$samples/badge.png" "$samples/tiles.bmp"

echo "== pkg-config"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
# shellcheck disable=SC2046,SC2086
"$cc" $flags "$here/main.c" -o "$tmp/consumer-pc" $(pkg-config --cflags --libs quiltra) \
  -Wl,-rpath,"$(pkg-config --variable=libdir quiltra)"
"$tmp/consumer-pc" "$tmp/b.bmp" "$samples/night.jpg" "$samples/banner.png"

echo "== add_subdirectory"
# A host that builds quiltra in its own tree gets the library's targets and
# nothing else: no tests, tools, benchmarks or fuzz targets.
cmake -S "$here/subdirectory" -B "$tmp/sub-build" -DQUILTRA_SOURCE="$(cd "$here/../.." && pwd)" \
  -DCMAKE_C_COMPILER="$cc" >/dev/null
targets=$(cmake --build "$tmp/sub-build" --target help | sed -n 's/^\.\.\. \([^ ]*\).*/\1/p')
for t in $targets; do
  case $t in
    all|clean|depend|edit_cache|rebuild_cache|host|quiltra|quiltra_codec|quiltra_kernels|quiltra_core|quiltra_internal) ;;
    *.o|*.i|*.s) ;;  # the objects of those targets
    *) echo "the host's build got quiltra's target $t"; exit 1 ;;
  esac
done
cmake --build "$tmp/sub-build" -j 4 >/dev/null
"$tmp/sub-build/host" "$tmp/d.png" "$samples/day.jpg" "$samples/badge.png"

# Both builds made real files.
[ -s "$tmp/a.png" ] && [ -s "$tmp/b.bmp" ]
"$prefix/bin/quiltra" concat "$tmp/a.png" "$tmp/b.bmp" -o "$tmp/c.png"
echo "consumer: ok"
