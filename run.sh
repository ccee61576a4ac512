#!/usr/bin/env bash
# Installs what is missing, builds the program and its tools (not the tests and benchmarks, which
# ./test.sh builds), and runs the program headless on its shipped home folder.
set -euo pipefail
cd "$(dirname "$0")"
# Paths relative to the checkout, so that every clone shares one compiler cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
./tools/install-deps
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Every tools/*.cpp is a program of the same name.
tools=()
for src in tools/*.cpp; do tools+=("$(basename "$src" .cpp)"); done
cmake --build build --target orvante "${tools[@]}"
exec build/bin/orvante --headless "$@"
