#!/usr/bin/env bash
# Builds the Debian packages from a copy of the source tree, checks them
# with lintian, unpacks them into a scratch root and runs the tool, the
# Python binding, a manual page and the completion from there.
#   run.sh SOURCE_DIR
# Exits 77 (skipped) when debhelper is not installed.
#
# The scratch root is filled with `dpkg -x`, which unpacks a package's
# files and nothing else. `dpkg --root` or `--instdir` would also run the
# maintainer scripts and check dependencies against a package database in
# that root, so the root would first need its own libc, Python and dpkg
# database: a bootstrapped system, that is, a container. Unpacked, the
# files run on the host's libc and Python, and the dependencies are checked
# separately against the host with `apt-get install --simulate`.
set -euo pipefail
src=$(cd "$1" && pwd)

for tool in dpkg-buildpackage dh dpkg-deb; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: $tool is not installed (Debian: apt-get install debhelper dpkg-dev)"
    exit 77
  fi
done

tmp=$(mktemp -d /tmp/quiltra-package-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
# Any other command that fails says which it was.
trap 'echo "FAILED at line $LINENO: $BASH_COMMAND (status $?)"' ERR

# The tree as it is, uncommitted changes included, without build folders:
# from git where the source is a checkout, else everything but build*/.
mkdir "$tmp/quiltra"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z -co --exclude-standard |
     while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
     tar -c --null -T - -f -) | tar -x -C "$tmp/quiltra" -f -
else
  (cd "$src" && tar -c --exclude='./build*' --exclude='./out' -f - .) | tar -x -C "$tmp/quiltra" -f -
fi

echo "== dpkg-buildpackage"
start=$SECONDS
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
if ! (cd "$tmp/quiltra" && DEB_BUILD_OPTIONS="parallel=$jobs" \
        nice dpkg-buildpackage -us -uc -b >"$tmp/build.log" 2>&1); then
  tail -n 40 "$tmp/build.log"
  fail "dpkg-buildpackage"
fi
echo "built in $((SECONDS - start)) s"
debs=()
for p in libquiltra0 libquiltra-dev quiltra python3-quiltra; do
  deb=$(ls "$tmp"/${p}_*.deb 2>/dev/null | head -n 1)
  [ -n "$deb" ] || fail "no package $p"
  debs+=("$deb")
done
version=$(sed -n 's/^#define QUILTRA_VERSION_STRING "\([^"]*\)".*/\1/p' "$src/include/quiltra.h")
for deb in "${debs[@]}"; do
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$deb is not version $version"
done

if command -v lintian >/dev/null; then
  echo "== lintian"
  # Errors and warnings fail; each tag overridden in debian/ says why.
  rc=0
  lintian --fail-on error,warning "$tmp"/quiltra_*.changes >"$tmp/lintian.log" 2>&1 || rc=$?
  grep -v '^running with root privileges' "$tmp/lintian.log" || true
  [ "$rc" -eq 0 ] || fail "lintian (status $rc)"
else
  echo "lintian is not installed: not checked (Debian: apt-get install lintian)"
fi

if command -v apt-get >/dev/null; then
  echo "== apt-get install --simulate"
  # Every dependency of the four packages resolves on this system.
  apt-get install --simulate -qq "${debs[@]}" >"$tmp/apt.log" 2>&1 || { cat "$tmp/apt.log"; fail "apt-get --simulate"; }
fi

echo "== unpacked into a scratch root"
root=$tmp/root
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
libdir=$root/usr/lib/$multiarch
[ -e "$libdir/libquiltra.so.0" ] || fail "no $libdir/libquiltra.so.0"
soname=$(readelf -d "$libdir/libquiltra.so.0" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libquiltra.so.0 ] || fail "SONAME is '$soname'"
if readelf -d "$root/usr/bin/quiltra" | grep -qE 'R(UN)?PATH'; then fail "the packaged tool has a RUNPATH"; fi

# The packaged tool has no RUNPATH (Debian's loader finds /usr/lib/<triplet>);
# in the scratch root the loader is pointed there.
tool() { LD_LIBRARY_PATH=$libdir "$root/usr/bin/quiltra" "$@"; }
LD_LIBRARY_PATH=$libdir ldd "$root/usr/bin/quiltra" | grep -q "$libdir/libquiltra.so.0" ||
  fail "the tool does not load the unpacked library"
[ "$(tool --version)" = "quiltra $version" ] || fail "quiltra --version: $(tool --version)"
tool overlay "$src/samples/day.jpg" "$src/samples/badge.png" "$tmp/stamped.png" --x 16 --y 40 --opacity 0.85
tool info "$tmp/stamped.png" | grep -qE '^[0-9]+ [0-9]+ png ' || fail "quiltra info"
echo "tool: $(tool info "$src/samples/day.jpg" "$tmp/stamped.png" | tr '\n' ';')"

# The binding from the root's dist-packages, with no variable naming the
# library: it must find the unpacked one through its _config.py.
env -u QUILTRA_LIBRARY -u LD_LIBRARY_PATH PYTHONPATH="$root/usr/lib/python3/dist-packages" \
  PYTHONDONTWRITEBYTECODE=1 ROOT="$root" SAMPLES="$src/samples" VERSION="$version" /usr/bin/python3 - <<'EOF'
import os, quiltra
root, samples = os.environ["ROOT"], os.environ["SAMPLES"]
assert quiltra.__file__.startswith(root), quiltra.__file__
lib = quiltra.load()
assert os.path.realpath(lib._name).startswith(os.path.realpath(root)), lib._name
assert quiltra.library_version() == os.environ["VERSION"], quiltra.library_version()
with open(os.path.join(samples, "day.jpg"), "rb") as f:
    png = quiltra.overlay(quiltra.Data(f.read()), os.path.join(samples, "badge.png"), format="png")
w, h, fmt = quiltra.probe(quiltra.Data(png))
assert fmt == "png" and w > 0 and h > 0
print("python: %s from %s, overlay %dx%d" % (quiltra.library_version(), lib._name, w, h))
EOF

if command -v man >/dev/null; then
  # Looked up by name, as `man quiltra-grid` does once installed.
  MANPATH=$root/usr/share/man MANWIDTH=120 man quiltra-grid 2>&1 | grep -q -- '--filter NAME' ||
    fail "man quiltra-grid does not show --filter"
  MANPATH=$root/usr/share/man MANWIDTH=120 man quiltra-info 2>&1 | grep -q 'quiltra-probe, quiltra-info' ||
    fail "man quiltra-info does not lead to quiltra-probe(1)"
  MANPATH=$root/usr/share/man MANWIDTH=120 man 3 quiltra 2>&1 | grep -q 'quiltra_grid_ex' ||
    fail "man 3 quiltra does not show quiltra_grid_ex"
  echo "man: quiltra-grid(1) shows --filter, quiltra(3) quiltra_grid_ex"
fi
if [ -f /usr/share/bash-completion/bash_completion ]; then
  # Found by bash-completion's own loader on first use, as in an
  # interactive shell; XDG_DATA_HOME stands in for /usr/share.
  got=$(XDG_DATA_HOME=$root/usr/share bash --norc --noprofile -c '
    source /usr/share/bash-completion/bash_completion
    _completion_loader quiltra
    fn=$(complete -p quiltra | sed -n "s/.*-F \([^ ]*\) .*/\1/p")
    COMP_WORDS=(quiltra grid --fil); COMP_CWORD=2; "$fn" quiltra --fil grid; printf "%s " "${COMPREPLY[@]}"')
  [ "$got" = "--filter " ] || fail "bash-completion's loader: 'quiltra grid --fil' gives '$got'"
  echo "bash-completion loads it: quiltra grid --fil -> $got"
fi
got=$(bash --norc --noprofile -c 'source "$1"; COMP_WORDS=(quiltra grid --fil); COMP_CWORD=2; _quiltra
                                  printf "%s " "${COMPREPLY[@]}"; COMP_WORDS=(quiltra grid --filter ""); COMP_CWORD=3
                                  _quiltra; printf "%s " "${COMPREPLY[@]}"' _ \
        "$root/usr/share/bash-completion/completions/quiltra")
[ "$got" = "--filter nearest area lanczos3 " ] || fail "completion of 'quiltra grid --fil': '$got'"
echo "completion: $got"
if command -v zsh >/dev/null; then
  mkdir -p "$tmp/zsh"
  got=$(cd "$tmp" && zsh -f "$src/tests/docs/zsh_complete.zsh" "$root/usr/share/zsh/vendor-completions" "$tmp/zsh" quiltra grid --fil)
  [ "$got" = --filter ] || fail "zsh completion of 'quiltra grid --fil': '$got'"
  echo "zsh completion: quiltra grid --fil -> $got"
fi
echo "package test done in $SECONDS s"
