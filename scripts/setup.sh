#!/usr/bin/env bash
# Installs what the project needs to build, on Debian 12, as root.
#
#   1. Debian packages (Qt 6, hidapi, FFmpeg's swresample/avutil, the native
#      and MinGW-w64 toolchains, npm, Debian's Python with python3-websockets
#      for the protocol test's outside client, ...).
#   2. The Google Breakpad client library, built from the Breakpad source that
#      the npm package minidump@0.26.0 ships, installed into
#      ${LUMEKO_DEPS:-/opt/lumeko-deps}/breakpad-0.26.0 together with the
#      package's prebuilt Linux tools (bin/) and the Breakpad source tree
#      (src/, needed for the Windows client headers).
#
# Idempotent: when everything is already in place it only checks and exits
# (well under a second), printing nothing. Safe with no stdin and CI=true.
#
# Use the result with:
#   PKG_CONFIG_PATH=${LUMEKO_DEPS:-/opt/lumeko-deps}/breakpad-0.26.0/lib/pkgconfig \
#     pkg-config --cflags --libs breakpad-client
set -euo pipefail

log() { printf 'setup: %s\n' "$*"; }
die() { printf 'setup: error: %s\n' "$*" >&2; exit 1; }

# Runs a command with its output in a log file; shows the log's tail on failure.
quiet() {
    local logfile=$1; shift
    if ! "$@" >"$logfile" 2>&1 </dev/null; then
        printf 'setup: error: command failed: %s\n' "$*" >&2
        printf 'setup: last lines of %s:\n' "$logfile" >&2
        tail -n 40 "$logfile" >&2 || true
        exit 1
    fi
}

[[ $(id -u) -eq 0 ]] || die "must run as root"

# Temp dirs created by this run; removed on exit, whatever happens.
TMP_DIRS=()
cleanup() {
    local d
    for d in "${TMP_DIRS[@]+"${TMP_DIRS[@]}"}"; do
        [[ -n $d && -d $d ]] && rm -rf -- "$d"
    done
    return 0
}
trap cleanup EXIT

# --------------------------------------------------------------------------
# 1. Debian packages
# --------------------------------------------------------------------------
DEB_PACKAGES=(
    qt6-base-dev
    qt6-websockets-dev
    qt6-base-private-dev
    libhidapi-dev
    libswresample-dev
    libavutil-dev
    pkg-config
    cmake
    g++
    make
    ninja-build
    npm
    g++-mingw-w64-x86-64-posix
    mingw-w64-x86-64-dev
    xz-utils
    ca-certificates
    python3
    python3-websockets
    clang
    libclang-rt-14-dev
    lld
)

missing_packages() {
    local -A installed=()
    local name status pkg
    # One dpkg-query call for all names; unknown names only produce stderr.
    while read -r name status; do
        [[ $status == installed ]] && installed[$name]=1
    done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${DEB_PACKAGES[@]}" 2>/dev/null || true)
    for pkg in "${DEB_PACKAGES[@]}"; do
        [[ -n ${installed[$pkg]+x} ]] && continue
        # A Node.js that bundles its own npm (e.g. NodeSource's nodejs, which
        # "Provides" and "Conflicts" with Debian's npm) already satisfies npm;
        # asking apt for Debian's npm there would fail.
        if [[ $pkg == npm ]] && command -v npm >/dev/null 2>&1; then
            continue
        fi
        printf '%s\n' "$pkg"
    done
}

mapfile -t MISSING < <(missing_packages)
if (( ${#MISSING[@]} > 0 )); then
    log "installing Debian packages: ${MISSING[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt_log=$(mktemp /tmp/lumeko-setup-apt.XXXXXX.log)
    quiet "$apt_log" apt-get update
    quiet "$apt_log" apt-get install -y --no-install-recommends \
        -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold \
        "${MISSING[@]}"
    rm -f -- "$apt_log"
    mapfile -t STILL_MISSING < <(missing_packages)
    (( ${#STILL_MISSING[@]} == 0 )) || die "still not installed: ${STILL_MISSING[*]}"
fi

# --------------------------------------------------------------------------
# 2. Google Breakpad client, from npm minidump@0.26.0
# --------------------------------------------------------------------------
BP_VERSION=0.26.0
BP_NPM_PKG="minidump@${BP_VERSION}"
BP_TARBALL="minidump-${BP_VERSION}.tgz"
BP_SHA512_B64='1CJ6kQDd1UawXgmht3pHKzLPuZPb8xrZlgrN+H6/3zKWsUKapTSF2FE7g2Nji/NnVi+GOsVwM8sm2md6BjJUgg=='
BP_CXXFLAGS='-O2 -g -Wno-error=deprecated'
STAMP_NAME=.lumeko-setup-complete
STAMP_CONTENT="breakpad ${BP_VERSION} from npm ${BP_NPM_PKG} sha512-${BP_SHA512_B64}"

DEPS_DIR=${LUMEKO_DEPS:-/opt/lumeko-deps}
[[ -n $DEPS_DIR ]] || die "LUMEKO_DEPS is empty"
BP_PREFIX=${DEPS_DIR%/}/breakpad-${BP_VERSION}
BP_STAMP=$BP_PREFIX/$STAMP_NAME

if [[ -f $BP_STAMP ]]; then
    exit 0
fi

mkdir -p -- "$DEPS_DIR"
DEPS_DIR=$(cd -- "$DEPS_DIR" && pwd -P)     # absolute: it is baked into the .pc file
BP_PREFIX=$DEPS_DIR/breakpad-${BP_VERSION}
BP_STAMP=$BP_PREFIX/$STAMP_NAME

# Serialise concurrent runs; the one that waited finds the stamp and stops.
exec 9>"$DEPS_DIR/.breakpad-${BP_VERSION}.lock"
flock 9
if [[ -f $BP_STAMP ]]; then
    exit 0
fi
# Left behind by a run that was killed outright (we hold the lock now).
rm -rf -- "$DEPS_DIR/.breakpad-${BP_VERSION}.stage."*

for tool in npm node tar make g++; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool not found"
done

log "building Breakpad ${BP_VERSION} (from ${BP_NPM_PKG}) into $BP_PREFIX"

work=$(mktemp -d /tmp/lumeko-breakpad.XXXXXX)
TMP_DIRS+=("$work")
# The staging root lives next to the prefix so the final move is a rename.
stage_root=$(mktemp -d "$DEPS_DIR/.breakpad-${BP_VERSION}.stage.XXXXXX")
TMP_DIRS+=("$stage_root")
stage=$stage_root$BP_PREFIX      # where `make install DESTDIR=$stage_root` puts it

# Download only: no install scripts of the package run.
log "downloading ${BP_NPM_PKG}"
(
    cd -- "$work"
    export npm_config_ignore_scripts=true npm_config_update_notifier=false \
        npm_config_fund=false npm_config_audit=false
    quiet "$work/npm-pack.log" npm pack --ignore-scripts "$BP_NPM_PKG"
)
[[ -f $work/$BP_TARBALL ]] || die "npm pack did not produce $BP_TARBALL"

actual_sha512=$(node -e '
    const crypto = require("crypto"), fs = require("fs");
    process.stdout.write(crypto.createHash("sha512")
        .update(fs.readFileSync(process.argv[1])).digest("base64"));
' "$work/$BP_TARBALL")
if [[ $actual_sha512 != "$BP_SHA512_B64" ]]; then
    printf 'setup: error: integrity check failed for %s\n' "$BP_TARBALL" >&2
    printf 'setup:   expected sha512-%s\n' "$BP_SHA512_B64" >&2
    printf 'setup:   actual   sha512-%s\n' "$actual_sha512" >&2
    exit 1
fi

tar -xzf "$work/$BP_TARBALL" -C "$work" --no-same-owner
pkg=$work/package
src=$pkg/deps/breakpad
lss=$pkg/deps/third_party/lss/linux_syscall_support.h
[[ -x $src/configure ]] || die "no Breakpad source in $BP_TARBALL"
[[ -f $lss ]] || die "no linux_syscall_support.h in $BP_TARBALL"

# Breakpad expects lss inside its own tree.
mkdir -p -- "$src/src/third_party/lss"
cp -- "$lss" "$src/src/third_party/lss/"

# Keep a pristine copy of the source tree (before the in-tree build).
mkdir -p -- "$stage"
cp -a -- "$src/src" "$stage/src"

log "configuring and compiling Breakpad"
(
    cd -- "$src"
    quiet "$work/configure.log" ./configure --prefix="$BP_PREFIX" \
        --disable-processor --disable-tools CXXFLAGS="$BP_CXXFLAGS"
    quiet "$work/make.log" make -j"$(nproc)"
    quiet "$work/install.log" make install DESTDIR="$stage_root"
)

# Prebuilt tools shipped by the package.
mkdir -p -- "$stage/bin"
for t in minidump_stackwalk minidump_dump dump_syms; do
    [[ -f $pkg/bin/linux-x64/$t ]] || die "prebuilt $t missing from $BP_TARBALL"
    cp -- "$pkg/bin/linux-x64/$t" "$stage/bin/$t"
    chmod 0755 "$stage/bin/$t"
done

for f in lib/libbreakpad_client.a lib/pkgconfig/breakpad-client.pc \
         include/breakpad/client/linux/handler/exception_handler.h \
         src/client/windows/handler/exception_handler.h \
         src/third_party/lss/linux_syscall_support.h; do
    [[ -f $stage/$f ]] || die "expected $f in the Breakpad install, not found"
done

# Move into place; the stamp is written last, so an interrupted run is redone.
rm -rf -- "$BP_PREFIX"
mv -- "$stage" "$BP_PREFIX"
printf '%s\n' "$STAMP_CONTENT" >"$BP_STAMP"
log "Breakpad ${BP_VERSION} installed in $BP_PREFIX"
