#!/usr/bin/env bash
# Sets up the machine, builds lumekoMixwarden and runs it on the built-in simulated Windows machine.
# Extra arguments are passed to the program. Headless: with no display it uses Qt's offscreen platform.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
build=${LUMEKO_BUILD_DIR:-$root/build}
# Configured as test.sh configures build/ (warnings as errors), so that neither command compiles
# again what the other has built.
cmake -S "$root" -B "$build" -G Ninja -DLUMEKO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target lumekoMixwarden simctl pnputil
# The simulated machine's stand-ins for the programs Windows provides (pnputil).
export PATH="$build/simbin:$PATH"
if [ -z "${QT_QPA_PLATFORM:-}" ] && [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    export QT_QPA_PLATFORM=offscreen
fi
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
    export XDG_RUNTIME_DIR=/tmp/lumeko-runtime-$(id -u)
    mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
fi
# The log folder is named only where the program can write it; where it cannot, the program says why.
logs="${XDG_DATA_HOME:-$HOME/.local/share}/lumeko/Mixwarden/logs"
if mkdir -p "$logs" 2>/dev/null && [ -w "$logs" ]; then
    echo "lumekoMixwarden: log files in $logs"
fi
exec "$build/bin/lumekoMixwarden" "$@"
