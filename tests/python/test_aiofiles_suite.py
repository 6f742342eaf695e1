"""aiofiles' own test suite, run against quillmoss through the shim in
tests/aiofiles_compat: programs written for aiofiles.open should work on
quillmoss.open. tools/setup.sh fetches the suite of a pinned aiofiles release
into build/aiofiles-tests; it runs in a child interpreter (on this run's
backend, and on each loop kind), and every test not left out below must pass.
"""

import os
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SHIM = ROOT / "tests" / "aiofiles_compat"
SUITE = ROOT / "build" / "aiofiles-tests"

# Whole files that test what quillmoss has no counterpart of (yet).
LEFT_OUT_FILES = {
    "tests/test_os.py": "aiofiles.os and aiofiles.ospath",
    "tests/test_stdio.py": "aiofiles.stdin/stdout/stderr wrappers",
    "tests/threadpool/test_wrap.py": (
        "aiofiles.threadpool.wrap, aiofiles' internal dispatch to its wrapper classes"
    ),
}
# Single tests that look inside aiofiles' own objects or depend on the
# built-in file it wraps.
LEFT_OUT_TESTS = {
    # Replaces aiofiles.threadpool.sync_open, the built-in open aiofiles
    # calls on its thread.
    "tests/threadpool/test_concurrency.py::test_slow_file": (
        "monkeypatches aiofiles' internal sync_open"
    ),
    # Reads file_ctx._obj, the file aiofiles' context manager holds.
    "tests/threadpool/test_open.py::test_filetask_async_context_aexit": (
        "reads aiofiles' private _obj"
    ),
    # Check file._file, the built-in file object aiofiles wraps.
    "tests/threadpool/test_binary.py::test_simple_close_ctx_mgr_iter": (
        "reads aiofiles' private _file"
    ),
    "tests/threadpool/test_binary.py::test_simple_close_ctx_mgr": "reads aiofiles' private _file",
    "tests/threadpool/test_text.py::test_simple_close": "reads aiofiles' private _file",
    # Read what detach() gives with a plain call: the built-in raw file
    # inside aiofiles' wrapper (quillmoss's raw file is an AsyncFile).
    "tests/threadpool/test_binary.py::test_simple_detach": "needs aiofiles' wrapped built-in file",
    "tests/threadpool/test_text.py::test_simple_detach": "needs aiofiles' wrapped built-in file",
    # Check that a write is not in the file before flush(): the buffer of the
    # built-in file aiofiles wraps holds it. quillmoss writes go to the file
    # at once, as the unbuffered (buffering=0) variants check.
    "tests/threadpool/test_binary.py::test_simple_flush[-1-rb+]": (
        "needs the wrapped built-in's write buffer"
    ),
    "tests/threadpool/test_binary.py::test_simple_flush[-1-wb]": (
        "needs the wrapped built-in's write buffer"
    ),
    "tests/threadpool/test_binary.py::test_simple_flush[-1-ab]": (
        "needs the wrapped built-in's write buffer"
    ),
    "tests/threadpool/test_text.py::test_simple_flush": "needs the wrapped built-in's write buffer",
    # Check f._file._file, the io.BytesIO inside aiofiles' wrapper of
    # tempfile's SpooledTemporaryFile, to see when it rolls over (the text
    # variants skip that check and run).
    "tests/test_tempfile.py::test_spooled_temporary_file[rb+]": (
        "reads aiofiles' private _file._file"
    ),
    "tests/test_tempfile.py::test_spooled_temporary_file[wb+]": (
        "reads aiofiles' private _file._file"
    ),
}


def run_suite(loop_kind: str, report: Path) -> subprocess.CompletedProcess[str]:
    command = [sys.executable, "-m", "pytest", "-q", "-c", str(SHIM / "pytest.ini")]
    command += ["--rootdir", str(SUITE), f"--junitxml={report}", "tests"]
    for path in LEFT_OUT_FILES:
        command.append(f"--ignore={path}")
    for node in LEFT_OUT_TESTS:
        command.append(f"--deselect={node}")
    env = dict(os.environ, QUILLMOSS_AIOFILES_LOOP=loop_kind)
    # The shim's "aiofiles" comes before the real one installed for the benchmark.
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(SHIM), env.get("PYTHONPATH")]))
    return subprocess.run(command, cwd=SUITE, env=env, capture_output=True, text=True, timeout=300)


def outcomes(report: Path) -> dict[str, str]:
    """{test id: "passed" | "failed" | "skipped"} from a JUnit report."""
    results = {}
    for case in ElementTree.parse(report).iter("testcase"):
        name = f"{case.get('classname')}::{case.get('name')}"
        kinds = {child.tag for child in case}
        results[name] = (
            "failed"
            if kinds & {"failure", "error"}
            else "skipped"
            if "skipped" in kinds
            else "passed"
        )
    return results


@pytest.mark.timeout(320)
def test_aiofiles_suite_passes_on_quillmoss(loop_kind: str, tmp_path: Path) -> None:
    if not (SUITE / "tests").is_dir():
        pytest.fail(f"aiofiles' test suite is not in {SUITE}: run tools/setup.sh")
    report = tmp_path / "report.xml"
    proc = run_suite(loop_kind, report)
    assert report.exists(), proc.stdout[-3000:] + proc.stderr[-3000:]
    results = outcomes(report)
    failed = sorted(name for name, outcome in results.items() if outcome == "failed")
    assert sum(outcome == "passed" for outcome in results.values()) > 0, proc.stdout[-3000:]
    assert failed == [], proc.stdout[-6000:]
