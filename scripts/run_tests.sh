#!/usr/bin/env bash
# Installs what is missing, builds everything with the address and
# undefined-behaviour sanitizers and runs the whole test suite through CTest
# on a virtual X server of its own.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

bash "$root/scripts/install_packages.sh"
cmake -S "$root" -B "$root/build-test" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARN_SANITIZE=ON
cmake --build "$root/build-test"

# The server picks a free display itself and tells us which, so runs side by
# side never share one.
display_file="$(mktemp)"
# Its messages are kept beside the build and shown when a test fails.
xvfb_log="$root/build-test/xvfb.log"
# Left to itself the server starts afresh whenever its last client goes, and
# a test connecting meanwhile was refused now and then: it keeps running.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$display_file" 2>"$xvfb_log" &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null; rm -f "$display_file"' EXIT
for _ in $(seq 100); do
  [[ -s "$display_file" ]] && break
  sleep 0.1
done
export DISPLAY=":$(head -n 1 "$display_file")"

cd "$root/build-test"
# One test more than there are cores: some tests spend seconds waiting (frames
# paced at 60 Hz, five-second reports, a window's events), and the one more
# keeps every core busy meanwhile.
status=0
ctest --output-on-failure -j "$(( $(nproc) + 1 ))" "$@" || status=$?
if [[ $status -ne 0 && -s "$xvfb_log" ]]; then
  echo "--- virtual X server messages ---"
  tail -n 40 "$xvfb_log"
fi
exit $status
