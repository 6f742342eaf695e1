#!/usr/bin/env bash
# Runs every test: the native unit tests (CTest), then the Python suite twice:
# once as it is (io_uring where the kernel allows it) and once under a
# launcher whose seccomp filter makes io_uring setup fail, so the worker-pool
# backend is chosen by the module's own probe.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/tools/setup.sh" --with-native-tests

PY="$ROOT/.venv/bin/python"
LAUNCHER="$ROOT/build/native/tools/no_uring/no_uring"
export QUILLMOSS_NO_URING_LAUNCHER="$LAUNCHER"
cd "$ROOT"

echo "== native unit tests"
ctest --test-dir build/native --output-on-failure

echo "== Python tests (default backend)"
"$PY" -m pytest "$@"

echo "== Python tests (io_uring refused by the kernel: worker-pool backend)"
QUILLMOSS_EXPECT_BACKEND=thread_pool "$LAUNCHER" "$PY" -m pytest "$@"

# CI also runs the sanitizer passes (they take a few minutes more); locally
# they are one command away: bash tools/sanitize.sh
if [ "${CI:-}" = "true" ]; then
    echo "== sanitizer passes"
    bash "$ROOT/tools/sanitize.sh"
fi
