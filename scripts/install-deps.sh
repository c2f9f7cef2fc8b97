#!/usr/bin/env bash
# Installs the Debian packages that building and testing quiltra needs, and
# only those that are missing (numpy, pip, setuptools, wheel and venv: the
# Python binding's tests; python3-distributed: the Dask example and its test;
# build-essential, debhelper, dpkg-dev and lintian: the Debian packages and
# their test; man-db, bash-completion and zsh: the manual pages and the
# completions as users meet them; python3-aiohttp and chromium: the web
# example and its test in a headless browser; fonts-dejavu-core: the
# default font of text and captions).
set -euo pipefail
packages=(g++ cmake make pkg-config python3 python3-numpy python3-pip python3-setuptools python3-wheel python3-venv
          python3-distributed libstb-dev libdeflate-dev libgtest-dev libbenchmark-dev clang libclang-rt-14-dev
          build-essential debhelper dpkg-dev lintian man-db bash-completion python3-aiohttp chromium zsh
          fonts-dejavu-core)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
