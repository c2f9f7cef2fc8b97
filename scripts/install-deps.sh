#!/usr/bin/env bash
# Installs the Debian packages that building and testing quiltra needs, and
# only those that are missing (numpy, pip, setuptools, wheel and venv: the
# Python binding's tests; python3-distributed: the Dask example and its test;
# build-essential, debhelper, dpkg-dev and lintian: the Debian packages and
# their test; man-db, bash-completion and zsh: the manual pages and the
# completions as users meet them; python3-aiohttp and chromium: the web
# example and its test in a headless browser; liblcms2-dev: ICC conversion;
# libwebp-dev, libheif-dev, libde265-dev, libdav1d-dev: the WebP, HEIC and
# AVIF decoders; webp, libheif-examples, imagemagick, python3-pil and
# icc-profiles-free: the encoders that make the format, metadata and colour
# tests' fixtures and the independent readers they are checked against;
# fonts-dejavu-core: the default font of text and captions; nodejs and npm:
# the Node.js binding, unless a node is already installed, such as
# NodeSource's, which brings its own npm). Then the Node.js binding's build
# and test dependencies from the npm registry (node-addon-api, cmake-js,
# typescript), as its package-lock.json pins them.
set -euo pipefail
packages=(g++ cmake make pkg-config python3 python3-numpy python3-pip python3-setuptools python3-wheel python3-venv
          python3-distributed libstb-dev libdeflate-dev liblcms2-dev libgtest-dev libbenchmark-dev clang libclang-rt-14-dev
          build-essential debhelper dpkg-dev lintian man-db bash-completion python3-aiohttp chromium zsh
          fonts-dejavu-core icc-profiles-free
          libwebp-dev libheif-dev libde265-dev libdav1d-dev webp libheif-examples imagemagick python3-pil)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

# The binding's node_modules, again whenever the lock file is newer. No
# install scripts: the project's CMake build makes the addon itself.
node_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../bindings/node" && pwd)
if [ ! -e "$node_dir/node_modules/.package-lock.json" ] ||
   [ "$node_dir/package-lock.json" -nt "$node_dir/node_modules/.package-lock.json" ]; then
  (cd "$node_dir" && npm ci --ignore-scripts --no-audit --no-fund)
fi
