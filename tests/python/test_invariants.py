"""The checks run after every test (invariants.py) fail a test that leaks,
naming what it left behind; a marker with a reason lets a test leave it."""

import pathlib
import textwrap

import pytest

pytest_plugins = ["pytester"]

# Each leaking test runs its scenario through the suite's own `run` fixture
# (conftest.py), so the loop is watched as in every other test.
LEAKS = {
    "descriptor": (
        """
        def test_leak(run, make_file):
            async def scenario():
                f = quillmoss.AsyncFile(make_file(b"x"))
                await f.read(1)
                KEPT.append(f)  # never closed: its descriptor stays open

            run(scenario())
        """,
        "descriptor * left open -> */file0.bin",
        "leaves_descriptors",
    ),
    "thread": (
        """
        def test_leak():
            stop = threading.Event()
            threading.Thread(target=stop.wait, name="left-behind", daemon=True).start()
            KEPT.append(stop)
        """,
        "Python thread 'left-behind' left running",
        "leaves_threads",
    ),
    "loop error": (
        """
        def test_leak(run):
            async def scenario():
                loop = asyncio.get_running_loop()
                loop.call_exception_handler({"message": "deliberate failure"})

            run(scenario())
        """,
        "error reported to the loop's exception handler: deliberate failure",
        "reports_loop_errors",
    ),
    "pending operation": (
        """
        def test_leak(run):
            read_end, write_end = os.pipe()

            async def scenario():
                f = quillmoss.AsyncFile(read_end, "rb")
                KEPT.append(f.read(1))  # the other end never writes

            try:
                run(scenario())
            finally:
                os.close(write_end)
                os.close(read_end)
        """,
        "operation(s) still in flight on the loop",
        "leaves_operations",
    ),
    "pending task": (
        """
        def test_leak(run):
            async def scenario():
                KEPT.append(asyncio.ensure_future(asyncio.sleep(3600)))

            run(scenario())
        """,
        "task left pending",
        "leaves_operations",
    ),
}

PRELUDE = """
import asyncio
import os
import threading

import pytest

import quillmoss

KEPT = []
"""


HERE = pathlib.Path(__file__).parent


@pytest.fixture
def suite(pytester: pytest.Pytester) -> pytest.Pytester:
    """A folder with the suite's conftest.py and plugin, and no tests."""
    for name in ("conftest.py", "invariants.py", "fixture_types.py"):
        (pytester.path / name).write_text((HERE / name).read_text())
    return pytester


def run_one(suite: pytest.Pytester) -> pytest.RunResult:
    # One loop kind is enough here.
    return suite.runpytest_subprocess("-p", "no:cacheprovider", "-k", "not uvloop", timeout=120)


def leaking_test(body: str, marker: str | None = None) -> str:
    test = textwrap.dedent(body)
    if marker is not None:
        test = f"@pytest.mark.{marker}(reason='on purpose')\n" + test.lstrip()
    return PRELUDE + "\n\n" + test


@pytest.mark.parametrize("kind", list(LEAKS))
def test_a_leak_fails_the_test_that_left_it(suite: pytest.Pytester, kind: str) -> None:
    body, named, _ = LEAKS[kind]
    suite.makepyfile(test_leaky=leaking_test(body))
    result = run_one(suite)
    # Its own checks passed; the one after it failed it.
    result.assert_outcomes(passed=1, errors=1)
    result.stdout.fnmatch_lines(["*the test left something behind:*", f"*{named}*"])


@pytest.mark.parametrize("kind", list(LEAKS))
def test_a_marked_leak_passes(suite: pytest.Pytester, kind: str) -> None:
    body, _, marker = LEAKS[kind]
    suite.makepyfile(test_leaky=leaking_test(body, marker))
    run_one(suite).assert_outcomes(passed=1)


def test_a_marker_without_a_reason_is_refused(suite: pytest.Pytester) -> None:
    body, _, _ = LEAKS["thread"]
    unexplained = leaking_test(body).replace(
        "def test_leak", "@pytest.mark.leaves_threads\ndef test_leak"
    )
    suite.makepyfile(test_leaky=unexplained)
    result = run_one(suite)
    result.assert_outcomes(passed=1, errors=1)
    result.stdout.fnmatch_lines(["*@pytest.mark.leaves_threads needs a reason*"])
