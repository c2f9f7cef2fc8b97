#!/usr/bin/env bash
# What a Debian user does, on this very system: build the four packages,
# `apt install ./*.deb` them, then `man quiltra-grid`, tab completion of
# `quiltra grid --fil`, the tool and the Python binding as installed (no
# variable set), and finally remove the packages again. For CI, as root on
# a machine that may be changed (tests/package/run.sh checks the same
# without installing anything).
#   check-debian-install.sh [--keep | --isolated]
# --keep leaves the packages installed. --isolated runs the whole check in
# a private mount namespace with /usr, /var and /etc under overlays that
# are thrown away at the end, so that the system and every other process
# on it never see the packages (for a shared machine; needs unshare and
# overlayfs).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
keep=0
if [ "$(id -u)" -ne 0 ]; then
  # CI runs as root; elsewhere this is a step one may leave out.
  echo "check-debian-install.sh: SKIPPED, not root (it installs packages)"
  [ "${CI:-}" = true ] && exit 1
  exit 0
fi
if [ "${1:-}" = --isolated ]; then
  layers=$(mktemp -d /tmp/quiltra-overlay-XXXXXX)
  trap 'rm -rf "$layers"' EXIT
  for d in usr var etc; do mkdir -p "$layers/$d/upper" "$layers/$d/work"; done
  unshare --mount --propagation private bash -c '
    set -e
    for d in usr var etc; do
      mount -t overlay overlay -o "lowerdir=/$d,upperdir=$1/$d/upper,workdir=$1/$d/work" "/$d"
    done
    exec bash "$2" --keep' _ "$layers" "${BASH_SOURCE[0]}"
  exit
fi
[ "${1:-}" = --keep ] && keep=1
fail() { echo "FAILED: $*"; exit 1; }

tmp=$(mktemp -d /tmp/quiltra-deb-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/quiltra"
(cd "$root" && git ls-files -z -co --exclude-standard |
   while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
   tar -c --null -T - -f -) | tar -x -C "$tmp/quiltra" -f -

start=$SECONDS
(cd "$tmp/quiltra" && DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -us -uc -b >"$tmp/build.log" 2>&1) ||
  { tail -n 40 "$tmp/build.log"; fail "dpkg-buildpackage"; }
echo "dpkg-buildpackage: $((SECONDS - start)) s"
debs=()
for p in libquiltra0 libquiltra-dev quiltra python3-quiltra; do
  debs+=("$(ls "$tmp"/${p}_*.deb)")
done
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${debs[@]}" >"$tmp/apt.log" 2>&1 ||
  { cat "$tmp/apt.log"; fail "apt install ./*.deb"; }
echo "apt install: ${debs[*]##*/}"
cleanup() {
  if [ "$keep" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq libquiltra0 libquiltra-dev quiltra python3-quiltra >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

version=$(sed -n 's/^#define QUILTRA_VERSION_STRING "\([^"]*\)".*/\1/p' "$root/include/quiltra.h")
[ "$(env -u LD_LIBRARY_PATH quiltra --version)" = "quiltra $version" ] || fail "quiltra --version"
env -u LD_LIBRARY_PATH quiltra grid "$root"/samples/*.jpg --columns 2 --cell 64 -o "$tmp/sheet.png"
quiltra info "$tmp/sheet.png" | grep -q '^128 64 png ' || fail "quiltra grid: $(quiltra info "$tmp/sheet.png")"

MANWIDTH=120 man quiltra-grid 2>/dev/null | grep -q -- '--filter NAME' || fail "man quiltra-grid shows no --filter"
MANWIDTH=120 man quiltra-info 2>/dev/null | grep -q 'quiltra-probe, quiltra-info' || fail "man quiltra-info"
MANWIDTH=120 man 3 quiltra 2>/dev/null | grep -q 'quiltra_grid_ex' || fail "man 3 quiltra"
echo "man: quiltra-grid(1) and quiltra(3)"

# As an interactive shell loads it: bash-completion finds the file by the
# command's name on first use.
got=$(bash --norc --noprofile -c '
  source /usr/share/bash-completion/bash_completion
  _completion_loader quiltra
  COMP_WORDS=(quiltra grid --fil); COMP_CWORD=2; COMP_LINE="quiltra grid --fil"; COMP_POINT=${#COMP_LINE}
  $(complete -p quiltra | sed -n "s/.*-F \([^ ]*\) .*/\1/p") quiltra --fil grid
  printf "%s " "${COMPREPLY[@]}"
  COMP_WORDS=(quiltra grid --filter ""); COMP_CWORD=3
  $(complete -p quiltra | sed -n "s/.*-F \([^ ]*\) .*/\1/p") quiltra "" --filter
  printf "%s " "${COMPREPLY[@]}"')
[ "$got" = "--filter nearest area lanczos3 " ] || fail "completion of 'quiltra grid --fil': '$got'"
echo "completion: $got"
if command -v zsh >/dev/null; then
  mkdir -p "$tmp/zsh"
  got=$(cd "$tmp" && zsh -f "$root/tests/docs/zsh_complete.zsh" /usr/share/zsh/vendor-completions "$tmp/zsh" quiltra grid --fil)
  [ "$got" = --filter ] || fail "zsh completion of 'quiltra grid --fil': '$got'"
  echo "zsh completion: quiltra grid --fil -> $got"
fi

cd "$tmp"
env -u QUILTRA_LIBRARY -u LD_LIBRARY_PATH -u PYTHONPATH /usr/bin/python3 -c '
import quiltra, sys
lib = quiltra.load()
assert quiltra.__file__.startswith("/usr/lib/python3/dist-packages/"), quiltra.__file__
assert quiltra.library_version() == sys.argv[1], quiltra.library_version()
print("python:", quiltra.__file__, lib._name)
' "$version"
echo "installed and checked in $SECONDS s"
