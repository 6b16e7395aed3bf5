#!/usr/bin/env bash
# Renders docs/demo.png from the demo's real terminal output: the demo runs under a
# pseudo-terminal, aha turns its ANSI colours into HTML and headless Chromium takes the picture.
# docs/demo.txt keeps the same output as text, which the test demo_picture compares with what
# the demo prints now, so a picture that no longer shows the demo fails the suite.
# Needs Debian's aha and chromium; run from the repository root after building the demo.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && script -qfc "$OLDPWD/build/examples/quenz_demo" typescript >/dev/null)
grep -v '^Script \(started\|done\)' "$work/typescript" | tr -d '\r' >"$work/output"
sed 's/\x1b\[[0-9;]*m//g' "$work/output" >docs/demo.txt
aha <"$work/output" --black --title "quenz demo" |
  sed 's|<pre>|<pre style="font-family: DejaVu Sans Mono, monospace; font-size: 14px; margin: 12px;">|' \
    >"$work/demo.html"
chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --user-data-dir="$work/profile" --hide-scrollbars --window-size=800,545 \
  --screenshot="$PWD/docs/demo.png" "file://$work/demo.html"
