#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
# ORV_BUILD_DIR picks another build tree (default build); arguments go to ctest.
# ORV_DEBUG_INFO=-g1 compiles with line tables only (quicker; what CI uses).
set -euo pipefail
cd "$(dirname "$0")"
# Paths relative to the checkout, so that every clone shares one compiler cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
dir=${ORV_BUILD_DIR:-build}
./tools/install-deps
flags=()
if [ -n "${ORV_DEBUG_INFO:-}" ]; then
  flags=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 $ORV_DEBUG_INFO -DNDEBUG"
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 $ORV_DEBUG_INFO -DNDEBUG")
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" >/dev/null
cmake --build "$dir"
cd "$dir"
ctest --output-on-failure -j "$(nproc)" "$@"
