#!/usr/bin/env bash
# Runs every check and test: first the code checks (tools/check.sh: lint,
# formatting, types, clang-tidy), which fail fast before the long suites; the
# native unit tests (CTest); the Python suite twice: once as it is (io_uring
# where the kernel allows it) and once under a launcher whose seccomp filter
# makes io_uring setup fail, so the worker-pool backend is chosen by the
# module's own probe; and the wheel, installed into a fresh virtualenv and run
# with liburing's shared library hidden (tools/wheel_check.sh).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/tools/setup.sh" --with-native-tests

PY="$ROOT/.venv/bin/python"
LAUNCHER="$ROOT/build/native/tools/no_uring/no_uring"
export QUILLMOSS_NO_URING_LAUNCHER="$LAUNCHER"
cd "$ROOT"

echo "== code checks"
bash "$ROOT/tools/check.sh"

echo "== native unit tests"
ctest --test-dir build/native --output-on-failure

echo "== Python tests (default backend)"
"$PY" -m pytest "$@"

echo "== Python tests (io_uring refused by the kernel: worker-pool backend)"
QUILLMOSS_EXPECT_BACKEND=thread_pool "$LAUNCHER" "$PY" -m pytest "$@"

# A few seconds: the wheel reuses the installed copy's build directory.
echo "== the wheel, installed where liburing is not"
bash "$ROOT/tools/wheel_check.sh"

# CI also runs the sanitizer passes (they take a few minutes more); locally
# they are one command away: bash tools/sanitize.sh
if [ "${CI:-}" = "true" ]; then
    echo "== sanitizer passes"
    bash "$ROOT/tools/sanitize.sh"
fi
