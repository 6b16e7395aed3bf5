#!/usr/bin/env bash
# Builds quenz as a static library (BUILD_SHARED_LIBS=OFF), installs it into a temporary prefix
# and links two outside consumers against libquenz.a: find_package from a C-only project (the
# target brings the C++ runtime) and pkg-config --static with plain cc (C). In both the start-up from the environment must run (the level and the
# colour come from it): a static link takes only the objects a host refers to, and nothing
# refers to the start-up (the shut-down lives beside it).
# Usage: static.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake -S "$source_dir" -B "$work/build" -DBUILD_SHARED_LIBS=OFF -DQUENZ_BUILD_TESTS=OFF \
  -DQUENZ_BUILD_EXAMPLES=OFF -DQUENZ_BUILD_BENCH=OFF -DQUENZ_PYTHON=OFF >/dev/null
cmake --build "$work/build" -j 2 >/dev/null
cmake --install "$work/build" --prefix "$work/prefix" >/dev/null
archive=$(find "$work/prefix" -name libquenz.a | head -n 1)
[ -n "$archive" ] || { echo "libquenz.a not installed" >&2; exit 1; }
if find "$work/prefix" -name 'libquenz.so*' | grep -q .; then
  echo "a static build installed a shared library" >&2
  exit 1
fi

# check NAME PROGRAM: runs it with QUENZ_LOG=DEBUG and colour off from the environment.
check() {
  local out
  out=$(QUENZ_LOG=DEBUG QUENZ_COLOR=OFF "$2")
  grep -qF "[WARN ][" <<<"$out" || { printf '%s: no WARN line in:\n%s\n' "$1" "$out" >&2; exit 1; }
  if grep -q $'\033' <<<"$out"; then
    printf '%s: colour codes although QUENZ_COLOR=OFF:\n%s\n' "$1" "$out" >&2
    exit 1
  fi
  grep -qF "level 4" <<<"$out" || { printf '%s: QUENZ_LOG not read:\n%s\n' "$1" "$out" >&2; exit 1; }
  echo "$1: the start-up ran"
}

cat >"$work/host.c" <<'HOST'
#include <quenz/quenz.h>
#include <stdio.h>
int main(void) {
  printf("level %d\n", (int)quenz_get_level());
  QUENZ_LOG_WARN("static", "hello from a static host");
  return 0;
}
HOST

echo "-- find_package"
mkdir "$work/fp"
cp "$work/host.c" "$work/fp/host.c"
cat >"$work/fp/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(static_consumer LANGUAGES C)
find_package(quenz 0.1 CONFIG REQUIRED)
add_executable(consumer host.c)
target_link_libraries(consumer PRIVATE quenz::quenz)
CMAKE
cmake -S "$work/fp" -B "$work/fp/build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/fp/build" >/dev/null
check find_package "$work/fp/build/consumer"

echo "-- pkg-config --static"
export PKG_CONFIG_PATH="$(dirname "$archive")/pkgconfig"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -o "$work/pc" "$work/host.c" \
  $(pkg-config --static --cflags --libs quenz)
check pkg-config "$work/pc"
echo "both static consumers linked and ran"
