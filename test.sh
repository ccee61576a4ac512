#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
# ORV_BUILD_DIR picks another build tree (default build); ORV_TEST_JOBS the tests run at once
# (default: one a core); arguments go to ctest.
# ORV_QUICK_BUILD=ON compiles quicker (line tables only, test units at -O1, each library one
# unit), as CI does.
set -euo pipefail
cd "$(dirname "$0")"
# Paths relative to the checkout, so that every clone shares one compiler cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
dir=${ORV_BUILD_DIR:-build}
./tools/install-deps
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_QUICK_BUILD="${ORV_QUICK_BUILD:-OFF}" >/dev/null
cmake --build "$dir"
cd "$dir"
ctest --output-on-failure -j "${ORV_TEST_JOBS:-$(nproc)}" "$@"
