#!/usr/bin/env bash
# The code checks: lint, formatting and types of the Python code, formatting
# and static analysis of the native code. Every check runs, even after one
# failed, and the summary at the end names each that failed and how to fix it.
#
#   bash tools/check.sh                  every check
#   bash tools/check.sh ruff mypy        only the named ones
#
# Checks: ruff (ruff check), ruff-format, mypy, clang-format, clang-tidy.
# The tools come from the virtualenv and the Debian packages that
# tools/setup.sh installs; the pre-commit hooks (.pre-commit-config.yaml) call
# this script, so both run the same versions.
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${QUILLMOSS_VENV:-$ROOT/.venv}"
TIDY_BUILD="$ROOT/build/tidy"
ALL_CHECKS=(ruff ruff-format mypy clang-format clang-tidy)
# Native sources clang-format owns; clang-tidy reads the .cpp files of
# src/native and, through them, its headers.
FORMATTED_DIRS=(src/native tests/native tools/no_uring)

cd "$ROOT"
# cmake and ninja of the virtualenv configure the compile database.
export PATH="$VENV/bin:$PATH"

failed=()
hints=()

log() { printf '\n== %s\n' "$*"; }

record_failure() {
    failed+=("$1")
    hints+=("$1: $2")
}

require_tool() {
    if ! command -v "$1" >/dev/null; then
        printf 'check.sh: %s is not installed; run: bash tools/setup.sh\n' "$1" >&2
        return 1
    fi
}

check_ruff() {
    require_tool ruff && ruff check .
}

check_ruff_format() {
    require_tool ruff && ruff format --check .
}

check_mypy() {
    # Files and strictness come from [tool.mypy] in pyproject.toml.
    require_tool mypy && mypy
}

native_files() {
    find "${FORMATTED_DIRS[@]}" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0
}

check_clang_format() {
    require_tool clang-format || return 1
    native_files | xargs -0 clang-format --dry-run --Werror
}

# The extension's compile commands (nanobind's and Python's include paths,
# the C++ standard) from a configure-only CMake run; nothing is built.
configure_compile_database() {
    cmake -S "$ROOT" -B "$TIDY_BUILD" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
        -DPython_EXECUTABLE="$VENV/bin/python" -DQUILLMOSS_BUILD_TESTS=OFF \
        -DCMAKE_BUILD_TYPE=Debug >"$TIDY_BUILD.configure.log" 2>&1 || {
        cat "$TIDY_BUILD.configure.log" >&2
        printf 'check.sh: configuring the compile database in build/tidy failed (above)\n' >&2
        return 1
    }
}

check_clang_tidy() {
    require_tool clang-tidy && require_tool cmake || return 1
    mkdir -p "$ROOT/build"
    configure_compile_database || return 1
    local output="$TIDY_BUILD/clang-tidy.log"
    # One source per process, as many processes as cores. The compiler's own
    # count of warnings it hid (system headers) is noise.
    find src/native -type f -name '*.cpp' -print0 | sort -z |
        xargs -0 -n 1 -P "$(nproc)" clang-tidy -p "$TIDY_BUILD" --quiet >"$output" 2>&1
    local status=$?
    grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$output" || true
    return "$status"
}

run_check() {
    local name="$1" started=$SECONDS
    log "$name"
    case "$name" in
        ruff) check_ruff || record_failure ruff "see the findings above; many fix themselves: .venv/bin/ruff check --fix ." ;;
        ruff-format) check_ruff_format || record_failure ruff-format "reformat with: .venv/bin/ruff format ." ;;
        mypy) check_mypy || record_failure mypy "type errors above (settings: [tool.mypy] in pyproject.toml)" ;;
        clang-format) check_clang_format || record_failure clang-format \
            "reformat with: find ${FORMATTED_DIRS[*]} \\( -name '*.cpp' -o -name '*.h' -o -name '*.c' \\) | xargs clang-format -i" ;;
        clang-tidy) check_clang_tidy || record_failure clang-tidy \
            "fix the findings above, or take a check out in .clang-tidy with the reason (full log: build/tidy/clang-tidy.log)" ;;
        *)
            printf 'check.sh: unknown check "%s"; the checks are: %s\n' "$name" "${ALL_CHECKS[*]}" >&2
            exit 2
            ;;
    esac
    printf -- '-- %s: %ds\n' "$name" $((SECONDS - started))
}

main() {
    local checks=("$@")
    ((${#checks[@]})) || checks=("${ALL_CHECKS[@]}")
    for name in "${checks[@]}"; do run_check "$name"; done
    echo
    if ((${#failed[@]})); then
        printf 'check.sh: FAILED: %s\n' "${failed[*]}" >&2
        printf '  %s\n' "${hints[@]}" >&2
        exit 1
    fi
    printf 'check.sh: all passed (%s) in %ds\n' "${checks[*]}" "$SECONDS"
}

main "$@"
