#!/usr/bin/env bash
# Renders the look's pictures in docs/look/ offscreen: the gallery (focus on each button kind)
# and the emblem at 0.5, 1.0, 2.0 and 7.1 seconds.
#   tools/gallery/screenshots.sh [BUILD_DIR]      (default build/look)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/look}
gallery="$build/tools/gallery/quarlo-gallery"
out=docs/look
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out" "$tmp/home" "$tmp/runtime"
chmod 700 "$tmp/runtime"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/runtime" QT_QPA_PLATFORM=offscreen
"$gallery" --screenshot "$out/gallery.png" --after 2500
"$gallery" --screenshot "$out/gallery-focus-other.png" --focus other --after 2500
"$gallery" --emblem-frames "$out"
ls -l "$out"
