"""The no_uring launcher: under it the kernel refuses io_uring setup (and only
that), its children inherit the refusal, and the module falls back to the
worker pool by its own probe."""

import errno
import json
import os
import pathlib
import subprocess
import sys
import textwrap
from collections.abc import Sequence

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
UNDER_LAUNCHER = os.environ.get("QUILLMOSS_EXPECT_BACKEND") == "thread_pool"

# Calls io_uring_setup(8, &params) directly, with a zeroed 120-byte
# io_uring_params, and prints the raw result and errno. The call number is
# 425 on both x86_64 and aarch64.
SETUP_SNIPPET = textwrap.dedent(
    """
    import ctypes, os
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    params = ctypes.create_string_buffer(120)
    fd = libc.syscall(ctypes.c_long(425), ctypes.c_long(8), params)
    err = ctypes.get_errno()
    if fd >= 0:
        os.close(fd)
    print(fd, err)
    """
)

# The same, one process further down: the filter must reach grandchildren.
INHERITED_SNIPPET = textwrap.dedent(
    f"""
    import subprocess, sys
    child = subprocess.run([sys.executable, "-c", {SETUP_SNIPPET!r}],
                           capture_output=True, text=True, check=True)
    print(child.stdout, end="")
    """
)


@pytest.fixture(scope="module")
def launcher() -> str:
    path = os.environ.get("QUILLMOSS_NO_URING_LAUNCHER") or str(
        ROOT / "build" / "native" / "tools" / "no_uring" / "no_uring"
    )
    assert os.access(path, os.X_OK), f"launcher not built: {path}"
    return path


def run_child(
    tmp_path: pathlib.Path, code: str, launcher: str | None = None
) -> subprocess.CompletedProcess[str]:
    argv = [sys.executable, "-c", code]
    if launcher is not None:
        argv = [launcher, *argv]
    return subprocess.run(argv, cwd=tmp_path, capture_output=True, text=True, timeout=60)


def setup_result(result: subprocess.CompletedProcess[str]) -> tuple[int, int]:
    assert result.returncode == 0, result.stderr
    fd, err = result.stdout.split()
    return int(fd), int(err)


@pytest.mark.parametrize("code", [SETUP_SNIPPET, INHERITED_SNIPPET], ids=["child", "grandchild"])
def test_io_uring_setup_refused_under_launcher(
    tmp_path: pathlib.Path, launcher: str, code: str
) -> None:
    assert setup_result(run_child(tmp_path, code, launcher)) == (-1, errno.ENOSYS)


@pytest.mark.skipif(
    UNDER_LAUNCHER,
    reason="this test run is itself under the launcher, whose filter every child inherits",
)
def test_io_uring_setup_allowed_without_launcher(tmp_path: pathlib.Path) -> None:
    fd, _ = setup_result(run_child(tmp_path, SETUP_SNIPPET))
    assert fd >= 0


def test_launcher_allows_everything_else(tmp_path: pathlib.Path, launcher: str) -> None:
    # Ordinary file work, threads and the exit status pass through untouched.
    code = textwrap.dedent(
        """
        import os, sys, threading
        with open("plain.txt", "w") as f:
            f.write("ok")
        t = threading.Thread(target=lambda: None)
        t.start(); t.join()
        print(open("plain.txt").read())
        sys.exit(7)
        """
    )
    result = run_child(tmp_path, code, launcher)
    assert result.returncode == 7, result.stderr
    assert result.stdout.split() == ["ok"]


def test_module_falls_back_to_worker_pool(tmp_path: pathlib.Path, launcher: str) -> None:
    code = textwrap.dedent(
        """
        import asyncio, json
        import quillmoss

        async def round_trip():
            f = await quillmoss.open_async("data.bin", "w+b")
            written = await f.write(b"fallback")
            data = await f.read_at(0, 8)
            await f.close()
            return written, data.decode()

        info = quillmoss.get_backend_info()
        print(json.dumps([info, asyncio.run(round_trip())]))
        """
    )
    result = run_child(tmp_path, code, launcher)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    info, round_trip = json.loads(result.stdout)
    assert info == {
        "platform": "linux",
        "backend": "thread_pool",
        "is_truly_async": False,
        "description": "Thread pool - fallback mode (io_uring not available)",
    }
    assert list(info) == ["platform", "backend", "is_truly_async", "description"]
    assert round_trip == [8, "fallback"]


@pytest.mark.parametrize(
    "args, returncode, message",
    [
        ([], 2, "usage:"),
        (["/nonexistent/command"], 127, "no_uring: cannot run /nonexistent/command"),
    ],
    ids=["no_command", "missing_command"],
)
def test_launcher_usage_errors(
    tmp_path: pathlib.Path, launcher: str, args: Sequence[str], returncode: int, message: str
) -> None:
    result = subprocess.run(
        [launcher, *args], cwd=tmp_path, capture_output=True, text=True, timeout=60
    )
    assert result.returncode == returncode
    assert message in result.stderr
