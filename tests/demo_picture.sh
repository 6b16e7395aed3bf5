#!/usr/bin/env bash
# docs/demo.png still shows the demo: the text it was rendered from (docs/demo.txt) has the
# lines the demo prints now. Elapsed times and the order of ranks' lines vary from run to run,
# so the lines are compared with their times masked, as sorted lists.
# Usage: demo_picture.sh DEMO SOURCE_DIR
set -euo pipefail
demo=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
normal() { sed '/^\s*$/d; s/\x1b\[[0-9;]*m//g; s/\]\[ *-\?[0-9]*\.[0-9][0-9]\]/][T]/' | sort; }
(cd "$work" && QUENZ_COLOR=OFF "$demo" >output)
if ! diff <(normal <"$source/docs/demo.txt") <(normal <"$work/output") >"$work/diff"; then
  echo "docs/demo.png no longer shows what the demo prints (< the picture, > the demo now):"
  cat "$work/diff"
  echo "Render it anew: bash docs/render-demo.sh (needs aha and chromium)"
  exit 1
fi
echo "docs/demo.txt and the demo agree"
