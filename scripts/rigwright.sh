#!/usr/bin/env bash
# Builds the installer tool Rigwright and runs it with the given command on the simulated Windows
# machine, with the machine's pnputil on the PATH. Without LUMEKO_SIM_STATE each run has a built-in
# default machine of its own; with it, the runs (and lumekoMixwarden's) share the machine kept in
# that folder.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
build=${LUMEKO_BUILD_DIR:-$root/build}
# Configured as test.sh configures build/ (warnings as errors), so that neither command compiles
# again what the other has built. A folder already configured so is not configured again: the build
# itself runs CMake again when a CMakeLists.txt (or a folder of globbed sources) has changed.
configured() {
    local cache=$build/CMakeCache.txt
    [[ -f $build/build.ninja && -f $cache ]] &&
        grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$cache" &&
        grep -qx 'LUMEKO_WERROR:BOOL=ON' "$cache" &&
        grep -qx 'CMAKE_BUILD_TYPE:STRING=RelWithDebInfo' "$cache"
}
if ! configured; then
    cmake -S "$root" -B "$build" -G Ninja -DLUMEKO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
# The build's progress goes to standard error: standard output is the tool's (its status lines).
cmake --build "$build" --target Rigwright pnputil >&2
export PATH="$build/simbin:$PATH"
exec "$build/bin/Rigwright" "$@"
