#!/usr/bin/env bash
# Dependency step: Debian packages for builds and tests, the lwIP and libssh
# source packages, and libssh built static (gcrypt backend) for both targets.
# Idempotent: a stamp records what was built, and a repeated run does nothing.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps="${ORVO_DEPS_DIR:-$top/build/deps}"
srcdir="$deps/src"
quiet=${QUIET:-0}

say() { echo "deps: $*"; }

# Debian packages the builds, tests and benchmarks use.
packages=(
    build-essential cmake ninja-build pkg-config dpkg-dev xz-utils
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
# dpkg-source) into $srcdir/NAME, once per version.
fetchSource() {
    local name=$1 version=$2
    local dest="$srcdir/$name"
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

# Builds libssh static with the gcrypt backend for one target into
# $deps/PRESET/libssh.
buildLibssh() {
    local preset=$1
    local build="$deps/$preset/libssh-build" prefix="$deps/$preset/libssh"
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
    stampText="lwip $lwipVersion
libssh $libsshVersion
libgcrypt $gcryptVersion
libgcrypt-mingw-w64 $mingwGcryptVersion
script $(sha256sum "$0" | cut -c1-16)
toolchain $(sha256sum "$top/cmake/mingw-w64.cmake" | cut -c1-16)"

    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$stampText" ]; then
        [ "$quiet" = 1 ] || say "up to date (lwip $lwipVersion, libssh $libsshVersion, libgcrypt $gcryptVersion)"
        return 0
    fi

    fetchSource lwip "$lwipVersion"
    fetchSource libssh "$libsshVersion"
    buildLibssh linux
    buildLibssh windows
    echo "$stampText" >"$stamp"
    say "lwip $lwipVersion"
    say "libssh $libsshVersion (static, gcrypt backend, linux and windows)"
    say "libgcrypt $gcryptVersion (native), $mingwGcryptVersion (mingw-w64)"
}

main "$@"
