#!/usr/bin/env bash
# Installs what is missing, builds everything with the address and
# undefined-behaviour sanitizers and runs the whole test suite through CTest
# on a virtual X server.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

bash "$root/scripts/install_packages.sh"
cmake -S "$root" -B "$root/build-test" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARN_SANITIZE=ON
cmake --build "$root/build-test"

cd "$root/build-test"
xvfb-run -a ctest --output-on-failure -j "$(nproc)" "$@"
