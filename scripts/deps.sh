#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need, when any is missing, and
# any packages named on the command line. Runs apt-get as root, or through sudo otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/apt.sh

packages=(
  build-essential cmake pkg-config
  libgtest-dev libbenchmark-dev libjack-jackd2-dev
  android-liblog-dev android-libutils-dev libsafec-dev
  sox
  libasound2-dev alsa-utils espeak-ng
  spin
  clang-tidy clang-format
  libsndfile1-dev libkissfft-dev libpng-dev nlohmann-json3-dev libcli11-dev
  libsoxr-dev
)
mapfile -t missing < <(ruvu_missing_packages "${packages[@]}" "$@")
[ ${#missing[@]} -eq 0 ] || ruvu_apt_install -- "${missing[@]}"
