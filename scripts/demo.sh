#!/usr/bin/env bash
# Installs what is missing, builds the component and its tools, and runs the
# demonstration host: everything happens in a temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target ovramodel ovramodelmanager >/dev/null
exec build/bin/ovramodel demo "$@"
