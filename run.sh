#!/usr/bin/env bash
# Installs what is missing, builds, and runs the program headless on its shipped home folder.
set -euo pipefail
cd "$(dirname "$0")"
./tools/install-deps
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
exec build/bin/orvante --headless "$@"
