#!/usr/bin/env bash
# Sanitizer passes:
#   1. the extension built with AddressSanitizer + UndefinedBehaviorSanitizer,
#      installed into its own virtualenv (.venv-asan), the whole Python suite
#      run with the sanitizer runtimes preloaded into the interpreter, on both
#      backends;
#   2. the native unit tests built with ThreadSanitizer.
# Extra arguments go to pytest.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/tools/setup.sh" --with-native-tests
cd "$ROOT"

ASAN_VENV="$ROOT/.venv-asan"
if [ ! -x "$ASAN_VENV/bin/python" ]; then
    python3 -m venv "$ASAN_VENV"
fi
"$ASAN_VENV/bin/python" -m pip install -q -r tools/requirements.txt
"$ASAN_VENV/bin/python" -m pip install -q --no-build-isolation \
    -C cmake.define.QUILLMOSS_SANITIZE=address -C build-dir=build/asan -C cmake.build-type=RelWithDebInfo .

PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
# The interpreter itself is not instrumented and keeps objects until exit:
# leak reports would be about Python, not about this library.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QUILLMOSS_SANITIZED=1
export QUILLMOSS_NO_URING_LAUNCHER="$ROOT/build/native/tools/no_uring/no_uring"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer (default backend)"
LD_PRELOAD="$PRELOAD" "$ASAN_VENV/bin/python" -m pytest -p no:cacheprovider "$@"
echo "== AddressSanitizer + UndefinedBehaviorSanitizer (worker-pool backend)"
QUILLMOSS_EXPECT_BACKEND=thread_pool LD_PRELOAD="$PRELOAD" \
    "$QUILLMOSS_NO_URING_LAUNCHER" "$ASAN_VENV/bin/python" -m pytest -p no:cacheprovider "$@"

echo "== ThreadSanitizer (native unit tests)"
cmake -S "$ROOT" -B "$ROOT/build/tsan" -G Ninja -DQUILLMOSS_BUILD_TESTS=ON \
    -DQUILLMOSS_BUILD_EXTENSION=OFF -DQUILLMOSS_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$ROOT/build/tsan" >/dev/null
TSAN_OPTIONS="halt_on_error=1" ctest --test-dir "$ROOT/build/tsan" --output-on-failure
