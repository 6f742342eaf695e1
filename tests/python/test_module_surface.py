"""The module as Python sees it: names, docstrings, argument conversion, the
pool controls, the backend report, the package wrapper and how errors of
opening and binding reach the caller."""

import asyncio
import ctypes.util
import pathlib
import shutil
import subprocess
import sys
import textwrap
from collections.abc import Callable
from typing import Any

import pytest

import quillmoss
from fixture_types import MakeFile, Run, RunPython
from quillmoss import AsyncFile, _quillmoss

MODULE_FUNCTIONS = [
    "cleanup",
    "open_async",
    "debug_batcher_outstanding",
    "set_handle_pool_limits",
    "drain_handle_pool",
    "drain_buffer_pool",
    "get_handle_pool_limits",
    "set_worker_count",
    "configure",
    "get_config",
    "reset_config",
    "get_backend_info",
]
REGISTRATION_ORDER = [*MODULE_FUNCTIONS[:1], "AsyncFile", *MODULE_FUNCTIONS[1:]]

CONFIGURE_DOC = (
    "\n".join(
        [
            "Configure quillmoss with a dictionary of options.",
            "",
            "Options:",
            "    handle_pool_max_per_key (int): Max cached handles per file (Windows, default 64)",
            "    handle_pool_max_total (int): Max total cached handles (Windows, default 2048)",
            "    io_worker_count (int): IO worker threads, 0=auto (default 0, max 128)",
            "    buffer_pool_max (int): Max cached buffers (default 512)",
            "    buffer_size (int): Buffer size in bytes (default 65536)",
            "    close_timeout_ms (int): Close timeout in ms (default 4000)",
            "    io_uring_queue_depth (int): io_uring queue depth (Linux, default 256)",
            "    io_uring_sqpoll (bool): Enable SQPOLL mode (Linux, default False)",
            "    enable_debug_log (bool): Enable debug logging (default False)",
            "",
            "Example:",
            "    >>> quillmoss.configure({",
            '    ...     "io_worker_count": 8,',
            '    ...     "buffer_size": 131072,',
            '    ...     "close_timeout_ms": 2000,',
            "    ... })",
        ]
    )
    + "\n"
)

BACKEND_INFO_DOC = (
    "\n".join(
        [
            "Get current backend information.",
            "",
            "Returns:",
            "    Dictionary with keys:",
            '        - platform: str ("windows", "linux", "macos", "posix")',
            '        - backend: str ("iocp", "io_uring", "thread_pool")',
            "        - is_truly_async: bool",
            "        - description: str",
            "",
            "Example:",
            "    >>> info = quillmoss.get_backend_info()",
            "    >>> print(info)",
            "    {'platform': 'windows', 'backend': 'iocp', 'is_truly_async': True, "
            "'description': '...'}",
        ]
    )
    + "\n"
)

DOCSTRINGS = {
    "cleanup": "Perform native cleanup (safe to call from Python atexit)",
    "open_async": "Open a file asynchronously: the OS open runs on the C++ thread pool, "
    "resolving to a ready-to-use AsyncFile.",
    "debug_batcher_outstanding": "Current loop's in-flight op accounting (test/debug aid)",
    "set_handle_pool_limits": "Set handle pool max_per_key and max_total",
    "drain_handle_pool": "Drain all cached handles from the pool (useful between benchmark rounds)",
    "drain_buffer_pool": "Drain all cached I/O buffers from the buffer pool",
    "get_handle_pool_limits": "Get current handle pool limits as (max_per_key, max_total)",
    "set_worker_count": "Set global IO worker count (cross-platform)",
    "configure": CONFIGURE_DOC,
    "get_config": "Get current configuration as a dictionary",
    "reset_config": "Reset configuration to defaults",
    "get_backend_info": BACKEND_INFO_DOC,
}

BACKEND_INFO = {
    "io_uring": {
        "platform": "linux",
        "backend": "io_uring",
        "is_truly_async": True,
        "description": "io_uring - native async I/O (Linux 5.1+)",
    },
    "thread_pool": {
        "platform": "linux",
        "backend": "thread_pool",
        "is_truly_async": False,
        "description": "Thread pool - fallback mode (io_uring not available)",
    },
}


def docstring_of(function: Callable[..., object]) -> str:
    # The binding puts the rendered signature on the first line and a blank
    # line before the docstring proper.
    assert function.__doc__ is not None, f"{function.__name__} has no docstring"
    signature, blank, doc = function.__doc__.split("\n", 2)
    assert signature.startswith(function.__name__ + "(")
    assert blank == ""
    return doc


# ---------------------------------------------------------------- names


def test_module_docstring() -> None:
    assert _quillmoss.__doc__ == "Cross-platform async file I/O module"


@pytest.mark.parametrize("name", MODULE_FUNCTIONS)
def test_function_docstring(name: str) -> None:
    assert docstring_of(getattr(_quillmoss, name)) == DOCSTRINGS[name]


def test_async_file_has_no_docstrings() -> None:
    assert _quillmoss.AsyncFile.__doc__ is None
    for method in ("read", "write", "close", "truncate", "readinto"):
        doc = getattr(_quillmoss.AsyncFile, method).__doc__
        assert "\n\n" not in doc, f"{method} carries a docstring: {doc!r}"


def test_registration_order() -> None:
    names = [name for name in _quillmoss.__dict__ if name in REGISTRATION_ORDER]
    assert names == REGISTRATION_ORDER


def test_package_reexports_the_module() -> None:
    for name in REGISTRATION_ORDER:
        assert getattr(quillmoss, name) is getattr(_quillmoss, name), name
    assert sorted(quillmoss.__all__) == sorted(REGISTRATION_ORDER)


# ---------------------------------------------------- argument conversion


@pytest.mark.parametrize(
    "call",
    [
        lambda: quillmoss.set_worker_count(count=4),
        lambda: quillmoss.set_handle_pool_limits(max_per_key=1, max_total=2),
        lambda: quillmoss.configure(options={}),
    ],
    ids=["set_worker_count", "set_handle_pool_limits", "configure"],
)
def test_keyword_arguments(call: Callable[[], object]) -> None:
    assert call() is None


def test_open_async_by_keyword(run: Run, make_file: MakeFile, tmp_path: pathlib.Path) -> None:
    path = make_file(b"keyword")
    missing = str(tmp_path / "never-created")

    async def scenario() -> list[bytes]:
        by_name = await quillmoss.open_async(path=path, mode="rb")
        defaulted = await quillmoss.open_async(path=path)
        contents = [await by_name.read(), await defaulted.read()]
        await by_name.close()
        await defaulted.close()
        # The default mode is "rb": a missing file is reported, not created.
        with pytest.raises(FileNotFoundError):
            await quillmoss.open_async(path=missing)
        return contents

    assert run(scenario()) == [b"keyword", b"keyword"]
    assert not pathlib.Path(missing).exists()


@pytest.mark.parametrize(
    "call",
    [
        lambda: quillmoss.set_worker_count(-1),
        lambda: quillmoss.set_worker_count(2**32),
        lambda: quillmoss.set_worker_count(1.5),  # type: ignore[arg-type]
        lambda: quillmoss.set_worker_count(n=4),  # type: ignore[call-arg]
        lambda: quillmoss.configure([("buffer_size", 4096)]),  # type: ignore[arg-type]
        lambda: quillmoss.configure(None),  # type: ignore[arg-type]
        lambda: quillmoss.set_handle_pool_limits(-1, 1),
        lambda: quillmoss.set_handle_pool_limits(1, -1),
        lambda: quillmoss.set_handle_pool_limits(2**64, 1),
        # Conversion is refused before anything looks for a running loop. The
        # ignores below mark the wrong types these cases pass on purpose.
        lambda: quillmoss.open_async(b"/tmp/x"),  # type: ignore[arg-type]
        lambda: quillmoss.open_async(pathlib.Path("/tmp/x")),  # type: ignore[arg-type]
        lambda: quillmoss.open_async("/tmp/x", 0),  # type: ignore[arg-type]
        lambda: quillmoss.open_async("/tmp/x", mode=b"rb"),  # type: ignore[arg-type]
    ],
    ids=[
        "worker_count_negative",
        "worker_count_over_32_bits",
        "worker_count_float",
        "worker_count_unknown_keyword",
        "configure_list_of_pairs",
        "configure_none",
        "handle_limits_negative_per_key",
        "handle_limits_negative_total",
        "handle_limits_over_64_bits",
        "open_async_bytes_path",
        "open_async_pathlib_path",
        "open_async_int_mode",
        "open_async_bytes_mode",
    ],
)
def test_conversion_failures_raise_type_error(call: Callable[[], object]) -> None:
    before = quillmoss.get_config()
    with pytest.raises(TypeError):
        call()
    assert quillmoss.get_config() == before


# ------------------------------------------------------------ pool controls


@pytest.mark.parametrize("count", [0, 1, 7, 128])
def test_set_worker_count_leaves_the_setting_alone(count: int) -> None:
    quillmoss.configure({"io_worker_count": 4})
    # The binding's result is checked: None, as its signature says.
    assert quillmoss.set_worker_count(count) is None  # type: ignore[func-returns-value]
    assert quillmoss.get_config()["io_worker_count"] == 4


@pytest.mark.parametrize("count", [129, 2**32 - 1])
def test_set_worker_count_out_of_range(count: int) -> None:
    quillmoss.configure({"io_worker_count": 4})
    with pytest.raises(RuntimeError) as caught:
        quillmoss.set_worker_count(count)
    assert str(caught.value) == "worker count must be 0 (auto) or 1-128"
    assert quillmoss.get_config()["io_worker_count"] == 4


def test_handle_pool_limits_are_fixed() -> None:
    assert quillmoss.get_handle_pool_limits() == (64, 2048)
    # The bindings' results are checked: None, as their signatures say.
    assert quillmoss.set_handle_pool_limits(1, 2) is None  # type: ignore[func-returns-value]
    assert quillmoss.get_handle_pool_limits() == (64, 2048)
    quillmoss.configure({"handle_pool_max_per_key": 10, "handle_pool_max_total": 10})
    limits = quillmoss.get_handle_pool_limits()
    assert limits == (64, 2048)
    assert type(limits) is tuple
    assert quillmoss.drain_handle_pool() is None  # type: ignore[func-returns-value]
    # set_handle_pool_limits never touches the stored handle-pool settings.
    quillmoss.set_handle_pool_limits(1, 2)
    config = quillmoss.get_config()
    assert (config["handle_pool_max_per_key"], config["handle_pool_max_total"]) == (10, 10)


def test_drain_buffer_pool_twice() -> None:
    # The binding's result is checked: None, as its signature says.
    assert quillmoss.drain_buffer_pool() is None  # type: ignore[func-returns-value]
    assert quillmoss.drain_buffer_pool() is None  # type: ignore[func-returns-value]


def test_drain_buffer_pool_between_operations(run: Run, make_file: MakeFile) -> None:
    path = make_file(b"0123456789")

    async def scenario() -> tuple[bytes, bytes]:
        f = quillmoss.AsyncFile(path, "rb")
        first = await f.read(4)
        quillmoss.drain_buffer_pool()
        second = await f.read()
        await f.close()
        return first, second

    assert run(scenario()) == (b"0123", b"456789")


# ----------------------------------------------------------- backend info


def test_backend_info(expected_backend: str) -> None:
    info = quillmoss.get_backend_info()
    assert info == BACKEND_INFO[expected_backend]
    assert list(info) == ["platform", "backend", "is_truly_async", "description"]
    assert type(info["is_truly_async"]) is bool


def test_backend_info_is_a_fresh_dict(expected_backend: str) -> None:
    quillmoss.get_backend_info()["backend"] = "changed"
    assert quillmoss.get_backend_info() == BACKEND_INFO[expected_backend]


# ------------------------------------------------- cleanup and process exit


@pytest.mark.parametrize("function", ["cleanup", "drain_buffer_pool"])
def test_twice_in_a_fresh_process(run_python: RunPython, function: str) -> None:
    result = run_python(
        f"""
        import quillmoss
        print(quillmoss.{function}(), quillmoss.{function}())
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["None", "None"]
    assert result.stderr == ""


def test_exit_leaves_futures_of_a_daemon_loop_alone(run_python: RunPython) -> None:
    # At exit the library stops its threads, but a loop still running in a
    # daemon thread keeps its pending futures: failing them would make that
    # thread report errors while the process ends.
    result = run_python(
        """
        import asyncio, os, sys, threading, time, quillmoss

        async def wait_on_pipe():
            r, w = os.pipe()
            f = quillmoss.AsyncFile(r, "rb")
            try:
                await f.read(1)
            except BaseException as error:
                sys.stderr.write(f"the pending read ended: {error!r}\\n")
                raise

        threading.Thread(target=lambda: asyncio.run(wait_on_pipe()), daemon=True).start()
        time.sleep(0.3)
        print("done")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert result.stdout.split() == ["done"]


@pytest.mark.parametrize("loop_kind", ["asyncio", "uvloop"])
def test_exit_after_use_stops_native_threads(run_python: RunPython, loop_kind: str) -> None:
    # Exit handlers run last-registered first, so a handler registered before
    # the import runs after the library's own exit handler and sees what is left.
    snippet = """
        import asyncio, atexit, os

        def user_threads():
            # The kernel's io_uring workers (iou-wrk-*, iou-sqp-*) show up as
            # tasks of the process too, but are not threads anyone started.
            names = []
            for task in os.listdir("/proc/self/task"):
                with open(f"/proc/self/task/{task}/comm") as comm:
                    names.append(comm.read().strip())
            return [name for name in names if not name.startswith("iou-")]

        def threads_at_exit():
            print("threads", len(user_threads()), flush=True)

        atexit.register(threads_at_exit)

        import quillmoss

        async def main():
            f = await quillmoss.open_async("data.bin", "w+b")
            assert await f.write(b"x" * 1000) == 1000
            assert await f.read_at(0, 10) == b"x" * 10
            await f.flush()
            # Kept open and bound to the loop on purpose.
            return f

        if LOOP_KIND == "uvloop":
            import uvloop
            keep = uvloop.run(main())
        else:
            keep = asyncio.run(main())
        print("threads", len(user_threads()) > 1, flush=True)
        """
    result = run_python(f"LOOP_KIND = {loop_kind!r}\n" + textwrap.dedent(snippet))
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert result.stdout.splitlines() == ["threads True", "threads 1"]


# --------------------------------------------- errors of opening and binding


def make_failure(tmp_path: pathlib.Path, kind: str) -> tuple[str, str]:
    regular = tmp_path / "regular"
    regular.write_bytes(b"data")
    directory = tmp_path / "directory"
    directory.mkdir()
    return {
        "missing": (str(tmp_path / "missing"), "rb"),
        "not_a_directory": (str(regular / "child"), "rb"),
        "exists": (str(regular), "x"),
        "is_a_directory": (str(directory), "r+b"),
        "name_too_long": (str(tmp_path / ("n" * 300)), "rb"),
    }[kind]


# errno -> the class the caller sees. ENOTDIR maps to FileNotFoundError, not
# Python's NotADirectoryError; EISDIR goes to OSError itself, whose
# constructor picks IsADirectoryError; ENAMETOOLONG stays a plain OSError.
OPEN_FAILURES = [
    ("missing", 2, FileNotFoundError),
    ("not_a_directory", 20, FileNotFoundError),
    ("exists", 17, FileExistsError),
    ("is_a_directory", 21, IsADirectoryError),
    ("name_too_long", 36, OSError),
]


def check_open_error(error: OSError, errno: int, cls: type[OSError], path: str) -> None:
    assert type(error) is cls
    assert error.errno == errno
    assert error.strerror == "Failed to open file"
    assert error.filename == path
    assert error.args == (errno, "Failed to open file")


@pytest.mark.parametrize("kind, errno, cls", OPEN_FAILURES, ids=[f[0] for f in OPEN_FAILURES])
def test_open_error_at_construction(
    tmp_path: pathlib.Path, kind: str, errno: int, cls: type[OSError]
) -> None:
    path, mode = make_failure(tmp_path, kind)
    with pytest.raises(OSError) as caught:
        quillmoss.AsyncFile(path, mode)
    check_open_error(caught.value, errno, cls, path)


@pytest.mark.parametrize("kind, errno, cls", OPEN_FAILURES, ids=[f[0] for f in OPEN_FAILURES])
def test_open_error_through_open_async(
    run: Run, tmp_path: pathlib.Path, kind: str, errno: int, cls: type[OSError]
) -> None:
    path, mode = make_failure(tmp_path, kind)

    async def scenario() -> OSError:
        with pytest.raises(OSError) as caught:
            await quillmoss.open_async(path, mode)
        return caught.value

    check_open_error(run(scenario()), errno, cls, path)


def test_open_async_without_running_loop(make_file: MakeFile) -> None:
    with pytest.raises(RuntimeError):
        quillmoss.open_async(make_file(b"x"))


NO_LOOP_CALLS: dict[str, Callable[[AsyncFile], asyncio.Future[Any]]] = {
    "read": lambda f: f.read(),
    "read_at": lambda f: f.read_at(0, 2),
    "readinto": lambda f: f.readinto(bytearray(2)),
    "write": lambda f: f.write(b"zz"),
    "write_at": lambda f: f.write_at(0, b"zz"),
    "seek": lambda f: f.seek(1),
    "tell": lambda f: f.tell(),
    "flush": lambda f: f.flush(),
    "truncate": lambda f: f.truncate(1),
}


@pytest.mark.parametrize("method", list(NO_LOOP_CALLS))
def test_io_method_without_running_loop(run: Run, make_file: MakeFile, method: str) -> None:
    path = make_file(b"0123456789")
    f = quillmoss.AsyncFile(path, "r+b")
    with pytest.raises(ValueError) as caught:
        NO_LOOP_CALLS[method](f)
    assert type(caught.value) is ValueError
    assert caught.value.args == ("No running event loop",)

    # Nothing was done and nothing was bound: the file works on a loop later.
    async def scenario() -> bytes:
        data = await f.read()
        await f.close()
        return data

    assert run(scenario()) == b"0123456789"


USAGE_ERRORS: list[tuple[str, Callable[[AsyncFile], asyncio.Future[Any]], str]] = [
    ("read_at", lambda f: f.read_at(-1, 4), "negative offset not allowed"),
    ("truncate", lambda f: f.truncate(-1), "negative size not allowed"),
    ("seek", lambda f: f.seek(0, 3), "Invalid whence value"),
]


@pytest.mark.parametrize(
    "call, message", [u[1:] for u in USAGE_ERRORS], ids=[u[0] for u in USAGE_ERRORS]
)
def test_usage_errors_carry_the_message_alone(
    run: Run, make_file: MakeFile, call: Callable[[AsyncFile], asyncio.Future[Any]], message: str
) -> None:
    path = make_file(b"0123456789")

    async def scenario() -> ValueError:
        f = quillmoss.AsyncFile(path, "r+b")
        future = call(f)
        assert isinstance(future, asyncio.Future)
        with pytest.raises(ValueError) as caught:
            await future
        await f.close()
        return caught.value

    error = run(scenario())
    assert type(error) is ValueError
    assert error.args == (message,)


# --------------------------------------------- what the built module needs


def test_module_runs_where_liburing_is_not_installed() -> None:
    # liburing is linked in statically: the module imports and sets up a ring
    # even with the shared library hidden (bind-mounted over with an empty
    # file in a mount namespace of the child's own).
    shared = ctypes.util.find_library("uring")
    if shared is None:
        pytest.skip("no shared liburing here to hide")
    target = next(
        (
            str(p)
            for d in (
                "/usr/lib/x86_64-linux-gnu",
                "/lib/x86_64-linux-gnu",
                "/usr/lib64",
                "/usr/lib",
            )
            for p in [pathlib.Path(d) / shared]
            if p.exists()
        ),
        None,
    )
    if target is None or shutil.which("unshare") is None:
        pytest.skip("cannot find the shared liburing to hide")
    hide = f'mount --bind /dev/null {target} && test ! -s {target} && exec "$@"'
    probe = "import quillmoss; print(quillmoss.get_backend_info()['backend'])"
    result = subprocess.run(
        ["unshare", "-m", "sh", "-c", hide, "sh", sys.executable, "-c", probe],
        capture_output=True,
        text=True,
        timeout=60,
    )
    if (
        result.returncode != 0
        and "unshare" in result.stderr
        and "Operation not permitted" in result.stderr
    ):
        pytest.skip("no permission for a mount namespace here")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [quillmoss.get_backend_info()["backend"]]
