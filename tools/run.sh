#!/usr/bin/env bash
# The main job: sets everything up, then runs the side-by-side benchmark
# (`python -m quillmoss bench`) with its defaults, about three and a half minutes
# on two cores. Arguments go to the benchmark (`bash tools/run.sh --json
# out.json`).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/tools/setup.sh"
exec "$ROOT/.venv/bin/python" -m quillmoss bench "$@"
