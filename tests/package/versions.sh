#!/usr/bin/env bash
# The one version: QUILTRA_VERSION_STRING in include/quiltra.h. The newest
# entry of debian/changelog, the newest released version of NEWS.md (when
# there is one) and the Python binding's __version__ must all say the same;
# a NEWS.md heading marked "in progress" or "unreleased" above it must name
# a later version.
#   versions.sh SOURCE_DIR
set -euo pipefail
src=$1
header=$(sed -n 's/^#define QUILTRA_VERSION_STRING "\([^"]*\)".*/\1/p' "$src/include/quiltra.h")
[ -n "$header" ] || { echo "FAILED: no QUILTRA_VERSION_STRING in include/quiltra.h"; exit 1; }
status=0
check() {
  if [ "$2" != "$header" ]; then
    echo "FAILED: $1 says '$2', include/quiltra.h says '$header'"
    status=1
  else
    echo "$1: $2"
  fi
}
# "quiltra (0.2.0) unstable; urgency=medium": a native package, so the
# version is the upstream one with no Debian revision.
check debian/changelog "$(sed -n '1s/^quiltra (\([^)]*\)).*/\1/p' "$src/debian/changelog")"
check bindings/python "$(sed -n 's/^__version__ = "\([^"]*\)".*/\1/p' "$src/bindings/python/quiltra/__init__.py")"
if [ -f "$src/NEWS.md" ]; then
  # Headings that carry a version, e.g. "## 0.2.0" or "## 0.3.0 (in progress)".
  released="" pending=""
  while IFS= read -r heading; do
    v=$(printf '%s\n' "$heading" | grep -oE '[0-9]+\.[0-9]+\.[0-9]+' | head -n 1)
    if printf '%s\n' "$heading" | grep -qiE 'in progress|unreleased'; then
      [ -n "$pending" ] || pending=$v
    else
      released=$v
      break
    fi
  done < <(grep -E '^#+ .*[0-9]+\.[0-9]+\.[0-9]+' "$src/NEWS.md")
  check "NEWS.md (newest release)" "$released"
  if [ -n "$pending" ]; then
    if [ "$(printf '%s\n%s\n' "$header" "$pending" | sort -V | tail -n 1)" != "$pending" ] || [ "$pending" = "$header" ]; then
      echo "FAILED: NEWS.md's version in progress, $pending, is not after $header"
      status=1
    else
      echo "NEWS.md (in progress): $pending"
    fi
  fi
else
  echo "NEWS.md: none yet, not compared"
fi
exit $status
