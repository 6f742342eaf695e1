#!/usr/bin/env bash
# The wheel as a user gets it: built from this tree, installed into a fresh
# virtualenv with nothing else, its module linked without liburing (which is
# linked in statically), and imported and used for a small read on a system
# where liburing's shared library cannot be loaded (bind-mounted over with an
# empty file in a mount namespace of its own). Every failure stops the script
# with what went wrong.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${QUILLMOSS_VENV:-$ROOT/.venv}"
WORK="$(mktemp -d -t quillmoss-wheel.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT

log() { printf '[wheel] %s\n' "$*"; }
fail() {
    printf '[wheel] FAILED: %s\n' "$*" >&2
    exit 1
}

build_wheel() {
    log "building the wheel"
    # The same build directory as the installed copy (build/<wheel tag>), so
    # an unchanged tree rebuilds nothing.
    (cd "$ROOT" && "$VENV/bin/python" -m pip wheel -q --no-build-isolation --no-deps -w "$WORK/dist" .) ||
        fail "pip wheel did not build the wheel"
    WHEEL="$(find "$WORK/dist" -name 'quillmoss-*.whl' -print -quit)"
    [ -n "$WHEEL" ] || fail "pip wheel reported success but wrote no quillmoss wheel to $WORK/dist"
    log "built $(basename "$WHEEL")"
}

# The module, its stub and the marker are in; the native sources are not.
check_wheel_contents() {
    local listing
    listing="$("$VENV/bin/python" -m zipfile -l "$WHEEL" | awk 'NR > 1 {print $1}')"
    local wanted
    for wanted in 'quillmoss/_quillmoss\..*\.so' 'quillmoss/_quillmoss\.pyi' 'quillmoss/py\.typed' 'quillmoss/__init__\.py'; do
        grep -qx "$wanted" <<<"$listing" || fail "the wheel has no file matching $wanted; it holds:
$listing"
    done
    if grep -E '\.(cpp|h)$' <<<"$listing"; then
        fail "the wheel carries native sources (listed above)"
    fi
}

install_into_fresh_venv() {
    log "installing it into a fresh virtualenv"
    python3 -m venv "$WORK/venv" || fail "python3 -m venv could not make a virtualenv"
    "$WORK/venv/bin/python" -m pip install -q --no-index --no-deps "$WHEEL" ||
        fail "the wheel did not install into a fresh virtualenv"
    MODULE="$(find "$WORK/venv/lib" -path '*/site-packages/quillmoss/_quillmoss*.so' -print -quit)"
    [ -n "$MODULE" ] || fail "the installed wheel has no quillmoss/_quillmoss*.so"
}

check_linked_libraries() {
    local libraries
    libraries="$(ldd "$MODULE")" || fail "ldd could not read $MODULE"
    log "the module links:"
    sed 's/^/[wheel]   /' <<<"$libraries"
    if grep -q 'liburing' <<<"$libraries"; then
        fail "the module links liburing's shared library; it must be linked in statically"
    fi
    if grep -q 'not found' <<<"$libraries"; then
        fail "the module links a library this system lacks (above)"
    fi
}

# liburing's shared libraries (real files, not their symlinks), to hide.
shared_liburing_files() {
    ldconfig -p | awk '/liburing\.so/ {print $NF}' | xargs -r -n 1 realpath | sort -u
}

# Imports the installed package from outside the tree and reads a file back.
# Argument: the soname that must no longer load.
PROBE='
import asyncio, ctypes, os, sys, tempfile

try:
    ctypes.CDLL(sys.argv[1])
except OSError:
    pass
else:
    sys.exit(f"{sys.argv[1]} still loads: nothing was hidden, the check would prove nothing")

import quillmoss

if not quillmoss.__file__.startswith(sys.prefix):
    sys.exit(f"imported {quillmoss.__file__}, not the copy installed in {sys.prefix}")

CONTENT = b"a small read from the installed wheel"


async def read_back(path):
    f = await quillmoss.open_async(path, "rb")
    try:
        return await f.read()
    finally:
        await f.close()


with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "probe.bin")
    with open(path, "wb") as out:
        out.write(CONTENT)
    data = asyncio.run(read_back(path))
if data != CONTENT:
    sys.exit(f"read {data!r}, wrote {CONTENT!r}")
backend = quillmoss.get_backend_info()["backend"]
print(f"read {len(data)} bytes back on the {backend} backend")
'

run_with_liburing_hidden() {
    local files
    files="$(shared_liburing_files)"
    [ -n "$files" ] || fail "no shared liburing on this system to hide (Debian's liburing-dev brings it)"
    command -v unshare >/dev/null || fail "unshare (util-linux) is needed to hide liburing"
    local soname
    soname="$(ldconfig -p | awk '/liburing\.so\.[0-9]+ / {print $1; exit}')"
    [ -n "$soname" ] || fail "ldconfig names no liburing.so.N"
    log "importing and reading with $(tr '\n' ' ' <<<"$files")hidden ($soname must not load)"
    # shellcheck disable=SC2016  # expanded by the inner shell
    local hide='for f in $HIDDEN; do mount --bind /dev/null "$f" || exit 1; done; exec "$@"'
    # Root makes the mount namespace itself; anyone else through a user
    # namespace of their own.
    local unshare_args=(-m)
    [ "$(id -u)" -eq 0 ] || unshare_args=(-r -m)
    (cd "$WORK" && HIDDEN="$files" unshare "${unshare_args[@]}" sh -c "$hide" sh \
        "$WORK/venv/bin/python" -c "$PROBE" "$soname") ||
        fail "the installed wheel did not import and read with liburing's shared library hidden (above)"
}

started=$SECONDS
build_wheel
check_wheel_contents
install_into_fresh_venv
check_linked_libraries
run_with_liburing_hidden
log "passed in $((SECONDS - started))s"
