#!/usr/bin/env bash
# The Python package installed the ways users install it, each into a fresh place, offline,
# from a copy of the source: `pip install .` into a venv and into a user site, and
# `cmake --install` for Debian's python3 (under /usr/local and /usr, staged with DESTDIR) and
# for a venv active at configure. Each time `import quenz` works with a clean environment
# (nothing on LD_LIBRARY_PATH or PYTHONPATH but what the route itself calls for) and logs, and
# merge finds its engine.
# Usage: install_routes.sh SOURCE     (exit 77: no interpreter with venv, setuptools and wheel)
set -euo pipefail
source_dir=$1
python=/usr/bin/python3
command -v "$python" >/dev/null || python=$(command -v python3 || true)
[ -n "$python" ] || { echo "SKIPPED: no python3 (install python3)"; exit 77; }
"$python" -c 'import venv, setuptools, wheel, pip' 2>/dev/null ||
  { echo "SKIPPED: $python lacks venv, setuptools, wheel or pip (install python3-venv python3-setuptools python3-wheel python3-pip)"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
tar -C "$source_dir" --exclude='./build*' --exclude=./.git --exclude='./python/*.egg-info' -cf - . |
  tar -C "$work/src" -xf -
fail() { echo "FAILED: $*" >&2; exit 1; }

# Runs Python code with an environment of exactly the given variables; it must log its line.
logs() {  # LABEL PYTHON [VAR=VALUE...]
  local label=$1 interpreter=$2
  shift 2
  local out
  out=$(env -i QUENZ_COLOR=OFF "$@" "$interpreter" -c \
    "import quenz; quenz.warn('install', 'through $label'); print(quenz.library._name)
from quenz import rank_files
assert rank_files._native_merger() is not None, 'no merge engine'") ||
    fail "$label: import quenz failed, or the package finds no merge engine"
  grep -qE "^\[WARN \]\[ *[0-9.]+\]\[install\] <string> \(1\) +through $label$" <<<"$out" ||
    fail "$label: no log line in: $out"
  echo "$label: $(tail -n 1 <<<"$out")"
}

before=$(cd "$work/src" && find . | sort)

echo "-- pip install . into a fresh venv, as the README gives it"
"$python" -m venv --system-site-packages "$work/venv"
(cd "$work/src" && "$work/venv/bin/pip" install -q --no-build-isolation --no-index .)
logs "a venv" "$work/venv/bin/python"
[ -x "$work/venv/bin/quenz-merge" ] || fail "no quenz-merge command"
# quenz-run finds the package's library, and preloads it into its program.
run_out=$(env -i QUENZ_COLOR=OFF "$work/venv/bin/quenz-run" "$work/venv/bin/python" -c \
  "import quenz; print('printed'); quenz.warn('install', 'logged')") ||
  fail "quenz-run from the venv does not run: $run_out"
grep -qE '\[stdout\] python +printed$' <<<"$run_out" && grep -qE '\[install\] <string> \(1\) +logged$' <<<"$run_out" ||
  fail "quenz-run from the venv: $run_out"
printf '[WARN ][  1.00] a (1)   x\n' | env -i "$work/venv/bin/quenz-merge" | grep -q 'x$' ||
  fail "quenz-merge does not run"
# The page's template is package data: without it view cannot write a page.
printf '[WARN ][  1.00] a (1)   x\n' | env -i "$work/venv/bin/quenz-view" - -o "$work/page.html" 2>/dev/null &&
  grep -q 'id="quenz-data">{' "$work/page.html" || fail "quenz-view does not write a page"

echo "-- pip install --user"
# Debian marks its python3 as externally managed; a user site is what the flag allows.
(cd "$work" && PYTHONUSERBASE="$work/user" "$python" -m pip install -q --user \
   --break-system-packages --no-build-isolation --no-index "$work/src" 2>&1 |
   grep -v 'WARNING: The scripts\? quenz-' || true)
logs "a user site" "$python" PYTHONUSERBASE="$work/user" HOME="$work"

# Both pip routes built outside the source: a read-only checkout installs, and a build folder
# of the user's own is left alone.
after=$(cd "$work/src" && find . | sort)
[ "$before" = "$after" ] || fail "pip wrote into the source: $(diff <(echo "$before") <(echo "$after") | head -5)"

echo "-- cmake --install for $python"
cmake -S "$work/src" -B "$work/build" -DQUENZ_BUILD_TESTS=OFF -DQUENZ_BUILD_EXAMPLES=OFF \
  -DQUENZ_BUILD_BENCH=OFF -DPython3_EXECUTABLE="$python" >/dev/null
cmake --build "$work/build" -j 2 >/dev/null
for prefix in /usr/local /usr; do
  rm -rf "$work/stage"
  DESTDIR="$work/stage" cmake --install "$work/build" --prefix "$prefix" >/dev/null
  package=$(cd "$work/stage" && find . -path '*/quenz/__init__.py' | sed 's|^\.||; s|/quenz/__init__.py$||')
  case "$prefix:$package" in
    */local/local/*) fail "a doubled local/: $package" ;;
    /usr:/usr/local/*) fail "under /usr, the package went to /usr/local: $package" ;;
  esac
  # The interpreter itself looks in that folder.
  "$python" -c "import sys; sys.exit('$package' not in sys.path)" ||
    fail "$python does not look in $package (installed under $prefix)"
  logs "cmake --install under $prefix" "$python" PYTHONPATH="$work/stage$package"
  [ -f "$work/stage$package/quenz/view.html" ] || fail "cmake --install left out view.html"
  # bin/quenz-run finds lib/ beside it.
  [ -x "$work/stage$prefix/bin/quenz-run" ] || fail "cmake --install left out bin/quenz-run"
  staged=$(env -i QUENZ_COLOR=OFF "$work/stage$prefix/bin/quenz-run" --no-preload echo staged) ||
    fail "the installed quenz-run does not run: $staged"
  grep -qE '\[stdout\] echo +staged$' <<<"$staged" || fail "the installed quenz-run: $staged"
done

echo "-- cmake --install into the venv active at configure"
"$python" -m venv --without-pip "$work/env2"
(
  export VIRTUAL_ENV="$work/env2" PATH="$work/env2/bin:$PATH"
  cmake -S "$work/src" -B "$work/build2" -DQUENZ_BUILD_TESTS=OFF -DQUENZ_BUILD_EXAMPLES=OFF \
    -DQUENZ_BUILD_BENCH=OFF >/dev/null
  cmake --build "$work/build2" -j 2 >/dev/null
  cmake --install "$work/build2" --prefix "$VIRTUAL_ENV" >/dev/null
)
logs "cmake --install into a venv" "$work/env2/bin/python"
echo "every route installs a package that imports and logs"
