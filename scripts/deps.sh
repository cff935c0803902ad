#!/usr/bin/env bash
# Dependency step: Debian packages for builds and tests, the lwIP and libssh
# source packages, our lwIP patches (patches/lwip) applied to a fresh copy of
# the unpacked lwIP source, and libssh built static (gcrypt backend) for both
# targets. Idempotent: a stamp records what was built and patched, and a
# repeated run does nothing.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps="${ORVO_DEPS_DIR:-$top/build/deps}"
srcdir="$deps/src"
quiet=${QUIET:-0}

say() { echo "deps: $*"; }

# Debian packages the builds, tests and benchmarks use.
packages=(
    build-essential cmake ninja-build pkg-config dpkg-dev xz-utils patch
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
    libgcrypt20-dev libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev
    zlib1g-dev libz-mingw-w64-dev
    libasio-dev nlohmann-json3-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    wireguard-go wireguard-tools openssh-server openssh-client sshpass
    curl socat iperf3 python3 iproute2 procps psmisc
    wine64 fonts-wine xvfb xdotool imagemagick tmux
    clang-16 libclang-rt-16-dev
)

installPackages() {
    local missing=()
    local p
    for p in "${packages[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$p")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then return 0; fi
    say "installing ${missing[*]}"
    local log
    log=$(mktemp)
    if ! { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        exit 1
    fi
    rm -f "$log"
}

# Source entries for trixie, built from the URIs of the machine's own Debian
# list so that no host name is written into our files.
addTrixieSources() {
    local list=/etc/apt/sources.list.d/orvo-trixie-src.sources
    if [ -f "$list" ]; then return 0; fi
    local main security keyring
    main=$(awk '/^URIs:/ {u=$2} /^Suites:/ && $0 !~ /security/ {print u; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
    security=$(awk '/^URIs:/ {u=$2} /^Suites:/ && $0 ~ /security/ {print u; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
    if [ -z "$main" ] && [ -f /etc/apt/sources.list ]; then
        main=$(awk '$1 == "deb" && $0 !~ /security/ {print $2; exit}' /etc/apt/sources.list)
        security=$(awk '$1 == "deb" && $0 ~ /security/ {print $2; exit}' /etc/apt/sources.list)
    fi
    if [ -z "$main" ]; then
        echo "deps: no Debian source list found to derive trixie sources from" >&2
        exit 1
    fi
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    {
        printf 'Types: deb-src\nURIs: %s\nSuites: trixie\nComponents: main\nSigned-By: %s\n' "$main" "$keyring"
        if [ -n "$security" ]; then
            printf '\nTypes: deb-src\nURIs: %s\nSuites: trixie-security\nComponents: main\nSigned-By: %s\n' "$security" "$keyring"
        fi
    } >"$list"
    say "added trixie source entries"
    apt-get update -q >/dev/null
}

# Newest trixie version of a source package, checked against a version prefix.
sourceVersion() {
    local name=$1 prefix=$2 v
    v=$(apt-cache showsrc "$name" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | grep -E "^(1:)?$prefix" | tail -1 || true)
    if [ -z "$v" ]; then
        echo "deps: no $name $prefix* source package available" >&2
        exit 1
    fi
    echo "$v"
}

# Fetches and unpacks a source package (signatures checked by apt and
# dpkg-source) into $srcdir/DIR, once per version.
fetchSource() {
    local dir=$1 name=$2 version=$3
    local dest="$srcdir/$dir"
    if [ -f "$dest/.orvo-version" ] && [ "$(cat "$dest/.orvo-version")" = "$version" ]; then
        return 0
    fi
    say "fetching $name $version"
    rm -rf "$dest" "$srcdir/.fetch-$name"
    mkdir -p "$srcdir/.fetch-$name"
    (cd "$srcdir/.fetch-$name" && apt-get source -q --download-only "$name=$version" >/dev/null 2>&1 \
        && dpkg-source -q -x ./*.dsc unpacked >/dev/null 2>&1)
    mv "$srcdir/.fetch-$name/unpacked" "$dest"
    rm -rf "$srcdir/.fetch-$name"
    echo "$version" >"$dest/.orvo-version"
}

# Our lwIP patches, one "sha256  name" line each, in the order they apply.
lwipPatches() {
    (cd "$top/patches/lwip" && for p in *.patch; do [ -f "$p" ] && sha256sum "$p"; done) | LC_ALL=C sort -k2
}

# The lwIP tree the build compiles ($srcdir/lwip): a copy of the unpacked
# source ($srcdir/lwip-unpacked) with our patches applied in name order. It is
# made again from the unpacked source whenever the version or any patch
# changed, so a patch never meets a tree that an older patch already changed.
# The tree's .orvo-patches names what it holds; the build checks it.
patchLwip() {
    local from="$srcdir/lwip-unpacked" dest="$srcdir/lwip" want p name
    want="$(cat "$from/.orvo-version")
$(lwipPatches)"
    if [ -f "$dest/.orvo-patches" ] && [ "$(cat "$dest/.orvo-patches")" = "$want" ]; then
        return 0
    fi
    rm -rf "$dest.new"
    # New timestamps: a file that a dropped patch had changed is older than
    # its object file otherwise, and would not be compiled again.
    cp -R "$from" "$dest.new"
    rm -f "$dest.new/.orvo-version"
    while read -r _ name; do
        p="$top/patches/lwip/$name"
        if ! patch -d "$dest.new" -p1 --batch --forward --quiet <"$p" >"$srcdir/.patch.log" 2>&1; then
            cat "$srcdir/.patch.log" >&2
            echo "deps: $name does not apply to lwip $(cat "$from/.orvo-version")" >&2
            rm -rf "$dest.new" "$srcdir/.patch.log"
            exit 1
        fi
        say "lwip: applied $name"
    done < <(lwipPatches)
    rm -f "$srcdir/.patch.log"
    echo "$want" >"$dest.new/.orvo-patches"
    rm -rf "$dest"
    mv "$dest.new" "$dest"
}

# Builds libssh static with the gcrypt backend for one target into
# $deps/PRESET/libssh, unless what is there was built from the same inputs.
buildLibssh() {
    local preset=$1 inputs=$2
    local build="$deps/$preset/libssh-build" prefix="$deps/$preset/libssh"
    if [ -f "$prefix/.orvo-inputs" ] && [ "$(cat "$prefix/.orvo-inputs")" = "$inputs" ]; then
        return 0
    fi
    local extra=()
    if [ "$preset" = windows ]; then
        extra=(
            -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake"
            -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a
            -DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include
            -DGCRYPT_LIBRARY=/usr/x86_64-w64-mingw32/lib/libgcrypt.a
            -DGCRYPT_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include
            -DGLOBAL_CLIENT_CONFIG=C:/ProgramData/ssh/ssh_config
            -DGLOBAL_BIND_CONFIG=C:/ProgramData/ssh/libssh_server_config
        )
    else
        extra=(-DZLIB_LIBRARY=/usr/lib/x86_64-linux-gnu/libz.a)
    fi
    say "building libssh for $preset"
    rm -rf "$build" "$prefix"
    mkdir -p "$deps/$preset"
    cmake -S "$srcdir/libssh" -B "$build" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DBUILD_SHARED_LIBS=OFF -DWITH_GCRYPT=ON -DWITH_ZLIB=ON \
        -DWITH_GSSAPI=OFF -DWITH_NACL=OFF -DWITH_PCAP=OFF -DWITH_SERVER=OFF \
        -DWITH_SFTP=OFF -DWITH_EXAMPLES=OFF -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF \
        -DWITH_SYMBOL_VERSIONING=OFF -DWITH_PKCS11_URI=OFF -DWITH_PKCS11_PROVIDER=OFF \
        -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
        "${extra[@]}" >"$deps/$preset/libssh-configure.log" 2>&1 \
        || { cat "$deps/$preset/libssh-configure.log" >&2; exit 1; }
    cmake --build "$build" >"$deps/$preset/libssh-build.log" 2>&1 \
        || { tail -50 "$deps/$preset/libssh-build.log" >&2; exit 1; }
    cmake --install "$build" >/dev/null
    rm -rf "$build"
    echo "$inputs" >"$prefix/.orvo-inputs"
}

main() {
    installPackages
    addTrixieSources
    mkdir -p "$srcdir"

    local lwipVersion libsshVersion stampText stamp="$deps/stamp"
    lwipVersion=$(sourceVersion lwip 2.2.)
    libsshVersion=$(sourceVersion libssh 0.11.)
    local gcryptVersion mingwGcryptVersion
    gcryptVersion=$(dpkg-query -W -f='${Version}' libgcrypt20-dev)
    mingwGcryptVersion=$(dpkg-query -W -f='${Version}' libgcrypt-mingw-w64-dev)
    local libsshInputs
    libsshInputs="libssh $libsshVersion
libgcrypt $gcryptVersion
libgcrypt-mingw-w64 $mingwGcryptVersion
build $(declare -f buildLibssh | sha256sum | cut -c1-16)
toolchain $(sha256sum "$top/cmake/mingw-w64.cmake" | cut -c1-16)"
    stampText="lwip $lwipVersion
lwip-patches $(lwipPatches | sha256sum | cut -c1-16)
$libsshInputs
script $(sha256sum "$0" | cut -c1-16)"

    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$stampText" ]; then
        [ "$quiet" = 1 ] || say "up to date (lwip $lwipVersion, libssh $libsshVersion, libgcrypt $gcryptVersion)"
        return 0
    fi

    # A tree unpacked before lwIP was patched here is the unpacked source.
    if [ ! -d "$srcdir/lwip-unpacked" ] && [ -f "$srcdir/lwip/.orvo-version" ] && [ ! -f "$srcdir/lwip/.orvo-patches" ]; then
        mv "$srcdir/lwip" "$srcdir/lwip-unpacked"
    fi
    fetchSource lwip-unpacked lwip "$lwipVersion"
    patchLwip
    fetchSource libssh libssh "$libsshVersion"
    buildLibssh linux "$libsshInputs"
    buildLibssh windows "$libsshInputs"
    echo "$stampText" >"$stamp"
    say "lwip $lwipVersion, patched: $(lwipPatches | awk '{print $2}' | tr '\n' ' ')"
    say "libssh $libsshVersion (static, gcrypt backend, linux and windows)"
    say "libgcrypt $gcryptVersion (native), $mingwGcryptVersion (mingw-w64)"
}

main "$@"
