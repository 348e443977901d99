#!/usr/bin/env bash
# Installs what is missing, builds the runtime and the stand-in host in
# release mode and runs the built-in demo title. Without a display the demo
# runs headless, rendering offscreen.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

bash "$root/scripts/install_packages.sh"
cmake -S "$root" -B "$root/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_TESTS=OFF
cmake --build "$root/build-release"

export VK_DRIVER_FILES="${VK_DRIVER_FILES:-/usr/share/vulkan/icd.d/lvp_icd.x86_64.json}"
host="$root/build-release/host/quarn-host"
if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  exec "$host" --seconds 5 "$@"
fi
exec "$host" --headless --seconds 5 "$@"
