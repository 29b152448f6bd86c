#!/usr/bin/env bash
# Turns a dump of the ALSA tap into a WAV file beside it, reading rate, channels and format from its
# name (<pid>-<n>-<playback|capture>-<rate>-<channels>ch-<format>.pcm).
#
#   scripts/tap-to-wav.sh FILE.pcm [OUT.wav]      (default OUT: FILE.wav)
set -euo pipefail
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 FILE.pcm [OUT.wav]" >&2; exit 2; }
in=$1
out=${2:-${in%.pcm}.wav}
name=$(basename "$in")
if [[ ! $name =~ ^[0-9]+-[0-9]+-(playback|capture)-([0-9]+)-([0-9]+)ch-([A-Z0-9_]+)\.pcm$ ]]; then
  echo "$0: $name is not named like a tap dump (<pid>-<n>-<dir>-<rate>-<channels>ch-<format>.pcm)" >&2
  exit 2
fi
rate=${BASH_REMATCH[2]}
channels=${BASH_REMATCH[3]}
format=${BASH_REMATCH[4]}

# ALSA format name -> sox's encoding, bits and byte order.
case $format in
  S8) enc=(-e signed -b 8) ;;
  U8) enc=(-e unsigned -b 8) ;;
  MU_LAW) enc=(-e mu-law -b 8) ;;
  A_LAW) enc=(-e a-law -b 8) ;;
  S16_LE | S16_BE | S24_3LE | S24_3BE | S32_LE | S32_BE) enc=(-e signed) ;;
  U16_LE | U16_BE | U24_3LE | U24_3BE | U32_LE | U32_BE) enc=(-e unsigned) ;;
  FLOAT_LE | FLOAT_BE) enc=(-e floating-point -b 32) ;;
  FLOAT64_LE | FLOAT64_BE) enc=(-e floating-point -b 64) ;;
  *)
    echo "$0: sox reads no raw $format (e.g. 24 bits in 4 bytes); convert it yourself" >&2
    exit 2
    ;;
esac
case $format in
  *16_*) enc+=(-b 16) ;;
  *24_3*) enc+=(-b 24) ;;
  S32_* | U32_*) enc+=(-b 32) ;;
esac
case $format in
  *_LE) enc+=(-L) ;;
  *_BE) enc+=(-B) ;;
esac

sox -t raw -r "$rate" -c "$channels" "${enc[@]}" "$in" "$out"
echo "$out"
