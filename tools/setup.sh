#!/usr/bin/env bash
# Brings a machine from nothing to a built, importable quillmoss: Debian
# packages, a virtualenv with the Python packages, the extension installed
# into it, and the native test build. Idempotent; fast on a second run.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
NATIVE_BUILD="$ROOT/build/native"
# clang-format and clang-tidy: the native code's checks (tools/check.sh).
DEBIAN_PACKAGES=(liburing-dev googletest libgtest-dev pkg-config cmake g++ fio strace clang-format clang-tidy)
# aiofiles' own test suite, run against quillmoss through the shim in
# tests/aiofiles_compat (tests/python/test_aiofiles_suite.py). Not kept in the
# repository: taken from the release's source distribution.
AIOFILES_TESTS_VERSION=25.1.0
AIOFILES_TESTS="$ROOT/build/aiofiles-tests"

log() { printf '[setup] %s\n' "$*"; }

install_debian_packages() {
    local missing=()
    for pkg in "${DEBIAN_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    if ((${#missing[@]})); then
        log "installing Debian packages: ${missing[*]}"
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo="sudo"
        $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}

create_virtualenv() {
    if [ ! -x "$VENV/bin/python" ]; then
        log "creating virtualenv in .venv"
        python3 -m venv "$VENV"
    fi
    local stamp="$VENV/.requirements.sha256"
    local want
    want="$(sha256sum "$ROOT/tools/requirements.txt" | cut -d' ' -f1)"
    if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
        log "installing Python packages"
        "$VENV/bin/python" -m pip install -q --upgrade pip
        "$VENV/bin/python" -m pip install -q -r "$ROOT/tools/requirements.txt"
        echo "$want" >"$stamp"
    fi
}

# Rebuilds and reinstalls the extension only when a source file changed.
build_extension() {
    local stamp="$VENV/.build.sha256"
    local want
    want="$(cd "$ROOT" && find src CMakeLists.txt pyproject.toml -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.py' -o -name '*.pyi' -o -name '*.txt' -o -name '*.toml' \) -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)"
    if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ] || ! "$VENV/bin/python" -c "import quillmoss" 2>/dev/null; then
        log "building the extension"
        "$VENV/bin/python" -m pip install -q --no-build-isolation "$ROOT"
        echo "$want" >"$stamp"
    fi
}

fetch_aiofiles_tests() {
    local stamp="$AIOFILES_TESTS/.version"
    if [ -d "$AIOFILES_TESTS/tests" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$AIOFILES_TESTS_VERSION" ]; then
        return
    fi
    log "fetching the test suite of aiofiles $AIOFILES_TESTS_VERSION"
    local download
    download="$(mktemp -d)"
    "$VENV/bin/python" -m pip download -q --no-binary :all: --no-deps -d "$download" \
        "aiofiles==$AIOFILES_TESTS_VERSION"
    rm -rf "$AIOFILES_TESTS"
    mkdir -p "$AIOFILES_TESTS"
    tar -xzf "$download/aiofiles-$AIOFILES_TESTS_VERSION.tar.gz" -C "$AIOFILES_TESTS" \
        --strip-components=1 "aiofiles-$AIOFILES_TESTS_VERSION/tests"
    rm -rf "$download"
    echo "$AIOFILES_TESTS_VERSION" >"$stamp"
}

build_native_tests() {
    log "building native tests"
    cmake -S "$ROOT" -B "$NATIVE_BUILD" -G Ninja -DQUILLMOSS_BUILD_TESTS=ON \
        -DQUILLMOSS_BUILD_EXTENSION=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$NATIVE_BUILD" >/dev/null
}

install_debian_packages
create_virtualenv
build_extension
fetch_aiofiles_tests
if [ "${1:-}" = "--with-native-tests" ]; then
    build_native_tests
fi
