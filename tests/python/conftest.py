"""Shared fixtures: every behavioural scenario is written once and runs on
both the standard asyncio loop and uvloop; files live in a per-test folder."""

import asyncio
import os
import pathlib
import subprocess
import sys
import textwrap
from collections.abc import Coroutine, Iterator
from typing import TYPE_CHECKING, Any, TypeVar

import pytest

import quillmoss
from fixture_types import MakeFile, MountTmpfs, Run, RunPython

pytest_plugins = ["invariants"]

if TYPE_CHECKING:
    from invariants import Watch

T = TypeVar("T")

try:
    import uvloop
except ImportError:  # pragma: no cover - the set-up installs it
    uvloop = None  # type: ignore[assignment]

LOOP_KINDS = ["asyncio", "uvloop"]
SCENARIO_TIMEOUT = 20.0


def new_loop(kind: str) -> asyncio.AbstractEventLoop:
    if kind == "uvloop":
        if uvloop is None:
            pytest.skip("uvloop is not installed")
        return uvloop.new_event_loop()
    return asyncio.new_event_loop()


@pytest.fixture(autouse=True)
def default_config() -> Iterator[None]:
    """Every test starts from, and leaves behind, the default configuration."""
    quillmoss.reset_config()
    yield
    quillmoss.reset_config()


@pytest.fixture(params=LOOP_KINDS)
def loop_kind(request: pytest.FixtureRequest) -> str:
    kind: str = request.param
    return kind


@pytest.fixture
def run(loop_kind: str, invariants: "Watch") -> Run:
    """Runs a coroutine to completion on a fresh loop of the chosen kind."""

    def runner(coroutine: Coroutine[Any, Any, T]) -> T:
        with asyncio.Runner(loop_factory=invariants.watch_loop(lambda: new_loop(loop_kind))) as r:
            return r.run(invariants.settled(asyncio.wait_for(coroutine, SCENARIO_TIMEOUT)))

    return runner


@pytest.fixture
def make_file(tmp_path: pathlib.Path) -> MakeFile:
    """Creates a file with the given content and returns its path as str."""
    counter = iter(range(1_000_000))

    def factory(content: bytes = b"", name: str | None = None) -> str:
        path = tmp_path / (name or f"file{next(counter)}.bin")
        path.write_bytes(content)
        return str(path)

    return factory


@pytest.fixture(scope="session")
def expected_backend() -> str:
    """The backend this run must be on: the launcher run says so explicitly."""
    return os.environ.get("QUILLMOSS_EXPECT_BACKEND") or str(
        quillmoss.get_backend_info()["backend"]
    )


@pytest.fixture
def run_python(tmp_path: pathlib.Path) -> RunPython:
    """Runs a snippet in a child interpreter (inheriting any seccomp filter);
    returns the CompletedProcess."""

    def runner(code: str, timeout: float = 60) -> subprocess.CompletedProcess[str]:
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=timeout,
        )

    return runner


def open_fd_count() -> int:
    return len(os.listdir("/proc/self/fd"))


@pytest.fixture
def mount_tmpfs(tmp_path: pathlib.Path) -> Iterator[MountTmpfs]:
    """Mounts a tmpfs of the given size (e.g. "64k") for the test and gives
    its folder; skips where mounting is not permitted. Unmounted lazily at
    the end: a handle a failed test left open must not keep it mounted."""
    mounted: list[pathlib.Path] = []

    def mount(size: str) -> pathlib.Path:
        point = tmp_path / f"tmpfs-{len(mounted)}"
        point.mkdir()
        done = subprocess.run(
            ["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(point)],
            capture_output=True,
            text=True,
        )
        if done.returncode != 0:
            pytest.skip(f"cannot mount a {size} tmpfs here: {done.stderr.strip()}")
        mounted.append(point)
        return point

    yield mount
    for point in mounted:
        subprocess.run(["umount", "-l", str(point)], check=False)
