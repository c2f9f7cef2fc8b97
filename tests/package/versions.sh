#!/usr/bin/env bash
# The one version: QUILTRA_VERSION_STRING in include/quiltra.h. The newest
# entry of debian/changelog, the newest version heading of NEWS.md (when
# there is one) and the Python binding's __version__ must all say the same.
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
  # The first heading that carries a version, e.g. "## 0.3.0" or "# quiltra 0.3.0 (2027-01-10)".
  check NEWS.md "$(grep -m1 -oE '^#+ .*\b[0-9]+\.[0-9]+\.[0-9]+' "$src/NEWS.md" | grep -oE '[0-9]+\.[0-9]+\.[0-9]+$')"
else
  echo "NEWS.md: none yet, not compared"
fi
exit $status
