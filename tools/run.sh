#!/usr/bin/env bash
# The main job: sets everything up, then runs the demonstration program.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/tools/setup.sh"
exec "$ROOT/.venv/bin/python" "$ROOT/tools/demo.py" "$@"
