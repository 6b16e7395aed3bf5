#!/usr/bin/env bash
# Installs quenz into a temporary prefix and builds three outside consumers against it:
# find_package (C++), pkg-config with plain cc (C), the examples' plain Makefile (C), and
# add_subdirectory of the source tree.
# Usage: run.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QUENZ_COLOR=OFF

expect_line() {  # expect_line OUTPUT TEXT
  if ! grep -qF -- "$2" <<<"$1"; then
    printf 'expected "%s" in:\n%s\n' "$2" "$1" >&2
    exit 1
  fi
}

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
libdir=$(dirname "$(find "$work/prefix" -name 'libquenz.so.0.*' | head -n 1)")
for file in include/quenz/quenz.h "${libdir#$work/prefix/}/libquenz.so" \
            "${libdir#$work/prefix/}/libquenz.so.0"; do
  [ -e "$work/prefix/$file" ] || { echo "not installed: $file" >&2; exit 1; }
done
[ "$(readlink "$libdir/libquenz.so.0")" = "$(basename "$(ls "$libdir"/libquenz.so.0.*)")" ]

# cmake_consumer NAME CACHE-ENTRY...: configures, builds and runs tests/consumers/NAME.
cmake_consumer() {
  local name=$1
  shift
  cmake -S "$source_dir/tests/consumers/$name" -B "$work/$name" "$@" >/dev/null
  cmake --build "$work/$name" >/dev/null
  "$work/$name/consumer"
}

echo "-- find_package"
out=$(cmake_consumer find_package -DCMAKE_PREFIX_PATH="$work/prefix")
expect_line "$out" "[WARN ]"
expect_line "$out" "[consumer] main (8)"
expect_line "$out" "hello from find_package, version 100"

echo "-- pkg-config"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --modversion quenz)" = "0.1.0" ]
[ -e "$work/prefix/share/doc/quenz/LICENSE" ] || { echo "LICENSE not installed" >&2; exit 1; }
# The README's line, as written: the rpath lets the program find the library in the prefix.
cd "$work"
cp "$source_dir/tests/consumers/pkg_config/main.c" app.c
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -pedantic -Werror app.c $(pkg-config --cflags --libs quenz) \
  -Wl,-rpath,"$(pkg-config --variable=libdir quenz)"
out=$(./a.out)
cd - >/dev/null
expect_line "$out" "hello from pkg-config"

echo "-- Makefile"
mkdir "$work/make"
cp "$source_dir/examples/Makefile" "$source_dir/examples/hello.c" "$work/make/"
make -s -C "$work/make" hello >/dev/null
out=$("$work/make/hello")
expect_line "$out" "[disk] hello (11)"
expect_line "$out" "91% full"

echo "-- add_subdirectory"
out=$(cmake_consumer add_subdirectory -DQUENZ_SOURCE_DIR="$source_dir" -DCONSUMER_BUILD_TYPE=)
expect_line "$out" "hello from add_subdirectory, asserts on"
# Its own install, with its exported targets, installs libquenz beside it.
cmake --install "$work/add_subdirectory" --prefix "$work/consumer-prefix" >/dev/null
ls "$work"/consumer-prefix/lib*/libquenz.so.0 >/dev/null
[ -e "$work/consumer-prefix/lib/cmake/consumer/consumer-targets.cmake" ]
# Only the library is built for a consumer: no tests, examples or benchmarks of quenz's own.
[ ! -e "$work/add_subdirectory/quenz/tests" ] && [ ! -e "$work/add_subdirectory/quenz/bench" ]
echo "-- Python"
package=$(find "$work/prefix" -path '*/quenz/_location.py' | head -n 1)
if [ -n "$package" ] && command -v python3 >/dev/null; then
  # The installed package finds the library installed beside it.
  out=$(cd "$work" && PYTHONPATH=$(dirname "$(dirname "$package")") \
        python3 -c 'import quenz; quenz.warn("consumer", "hello from Python")')
  expect_line "$out" "hello from Python"
fi
echo "every consumer built and ran"
