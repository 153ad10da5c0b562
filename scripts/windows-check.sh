#!/usr/bin/env bash
# The Windows compile check: compiles every source file of the system in syntax-only mode for
# 64-bit Windows, against the MinGW-w64 public headers, Qt's headers and Breakpad's Windows client
# headers. The system's code then sees the real Windows declarations instead of the project's own
# (platform/win), so a call that only fits the project's declarations fails here.
#
# System sources: every .cpp under the system's folders (those that exist) and the seams at the top
# of platform/. Not the simulated machine (platform/sim), the tests or the benchmarks.
#
# Prints each failing file with the compiler's messages and a summary line; exits non-zero when any
# file fails. Needs g++-mingw-w64-x86-64-posix and mingw-w64-x86-64-dev (scripts/setup.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

cxx=x86_64-w64-mingw32-g++-posix
qt=/usr/include/x86_64-linux-gnu/qt6
breakpad=${LUMEKO_DEPS:-/opt/lumeko-deps}/breakpad-0.26.0/src

command -v "$cxx" >/dev/null 2>&1 || { echo "windows-check: $cxx not found (run scripts/setup.sh)" >&2; exit 1; }
for dir in "$qt/QtCore" "$breakpad/client/windows/handler"; do
    [[ -d $dir ]] || { echo "windows-check: $dir not found (run scripts/setup.sh)" >&2; exit 1; }
done

# UNICODE and _UNICODE: Qt defines them for every Windows target.
flags=(-std=c++17 -fsyntax-only -Wno-attributes -DUNICODE -D_UNICODE -I"$qt")
for module in QtCore QtGui QtWidgets QtNetwork QtWebSockets QtConcurrent; do
    flags+=(-I"$qt/$module")
done
flags+=(-I"$breakpad")
# Every subsystem's folder, as its library target publishes it: headers are included by name.
for dir in common platform app controller protocol endpoints engine sessions OrvLibrary/src Rigwright; do
    flags+=(-I"$root/$dir")
done
# hidapi's public header, for the HID device bridge.
flags+=(-I/usr/include/hidapi)

system_dirs=(app controller protocol endpoints engine sessions OrvLibrary/src Rigwright)
files=()
for dir in "${system_dirs[@]}"; do
    [[ -d $root/$dir ]] || continue
    while IFS= read -r -d '' f; do
        files+=("${f#"$root"/}")
    done < <(find "$root/$dir" -name '*.cpp' -type f -print0)
done
while IFS= read -r -d '' f; do
    files+=("${f#"$root"/}")
done < <(find "$root/platform" -maxdepth 1 -name '*.cpp' -type f -print0)

if (( ${#files[@]} == 0 )); then
    echo "windows-check: no system sources found" >&2
    exit 1
fi
mapfile -t files < <(printf '%s\n' "${files[@]}" | LC_ALL=C sort)

out=$(mktemp -d "${TMPDIR:-/tmp}/lumeko-windows-check.XXXXXX")
trap 'rm -rf -- "$out"' EXIT

# FFmpeg's headers (libswresample, libavutil), for the audio engine: only those two folders, not
# the rest of the host's include tree.
mkdir -p "$out/ffmpeg-include"
for lib in libswresample libavutil; do
    ln -s "/usr/include/x86_64-linux-gnu/$lib" "$out/ffmpeg-include/$lib"
done
flags+=(-isystem "$out/ffmpeg-include")

# One compiler per file, in parallel; each leaves its messages in <n>.log and, on failure, <n>.failed.
compile_one() {
    local out=$1 n=$2 file=$3 cmd
    mapfile -t cmd <<<"$WINDOWS_CHECK_COMMAND"
    "${cmd[@]}" "$file" >"$out/$n.log" 2>&1 || : >"$out/$n.failed"
}
export -f compile_one
WINDOWS_CHECK_COMMAND=$(printf '%s\n' "$cxx" "${flags[@]}")
export WINDOWS_CHECK_COMMAND
# shellcheck disable=SC2016  # the single-quoted script is expanded by the inner bash
for i in "${!files[@]}"; do
    printf '%s\0%s\0' "$i" "${files[$i]}"
done | (cd "$root" && xargs -0 -n 2 -P "$(nproc)" bash -c 'compile_one "$0" "$1" "$2"' "$out")

failed=0
for i in "${!files[@]}"; do
    if [[ -e $out/$i.failed ]]; then
        failed=$((failed + 1))
        echo "windows-check: FAILED ${files[$i]}"
        grep -E '^[^ ]+:[0-9]+:[0-9]+: (fatal )?error' "$out/$i.log" || true
        echo "---- full compiler output for ${files[$i]}:"
        cat "$out/$i.log"
        echo "----"
    elif [[ -s $out/$i.log ]]; then
        # Warnings only: shown, but not a failure.
        cat "$out/$i.log"
    fi
done

echo "windows-check: ${#files[@]} files compiled, $failed failed"
(( failed == 0 ))
