"""Opening files: the mode grammar as the kernel sees it, adopting
descriptors, open failures, and the asynchronous open on the worker pool."""

import asyncio
import errno
import fcntl
import gc
import os
import pathlib
import stat
import sys
from collections.abc import Callable, Iterator
from typing import Any

import pytest

import quillmoss
from conftest import open_fd_count
from fixture_types import MakeFile, Run, RunPython
from quillmoss import AsyncFile

CONTENT = b"0123456789"
COMBINE = "Invalid mode: cannot combine x and w"
MISSING = "Invalid mode: missing mode character"
OPEN_FAILED = "Failed to open file"
R, W, RW = os.O_RDONLY, os.O_WRONLY, os.O_RDWR


@pytest.fixture
def no_umask() -> Iterator[None]:
    previous = os.umask(0)
    yield
    os.umask(previous)


async def open_file(opener: str, path: str, mode: str) -> AsyncFile:
    if opener == "open_async":
        return await quillmoss.open_async(path, mode)
    return AsyncFile(path, mode)


async def is_append(f: AsyncFile) -> bool:
    """write_at is refused exactly when the file keeps append bookkeeping; an
    empty write moves nothing, so the probe leaves the file as it was."""
    try:
        assert await f.write_at(0, b"") == 0
    except ValueError as exc:
        assert str(exc) == "write_at() does not support append mode"
        return True
    return False


def assert_closed(fd: int, path: str) -> None:
    try:
        info = os.fstat(fd)
    except OSError as exc:
        assert exc.errno == errno.EBADF
    else:
        # Another thread may have been given the number since; it must not
        # be our file that it refers to.
        target = os.stat(path)
        assert (info.st_dev, info.st_ino) != (target.st_dev, target.st_ino)


def status_flags(fd: int) -> tuple[int, bool]:
    flags = fcntl.fcntl(fd, fcntl.F_GETFL)
    return flags & os.O_ACCMODE, bool(flags & os.O_APPEND)


# mode -> (access mode, O_APPEND on the descriptor, creates a missing file,
#          truncates, refuses an existing file, append bookkeeping)
PATH_MODES = {
    "r": (R, False, False, False, False, False),
    "rb": (R, False, False, False, False, False),
    "rt": (R, False, False, False, False, False),
    "r+": (RW, False, False, False, False, False),
    "rb+": (RW, False, False, False, False, False),
    "+r": (RW, False, False, False, False, False),
    "w": (W, False, True, True, False, False),
    "wb": (W, False, True, True, False, False),
    "w+": (RW, False, True, True, False, False),
    "a": (W, True, True, False, False, True),
    "ab": (W, True, True, False, False, True),
    "a+": (RW, True, True, False, False, True),
    "x": (W, False, True, False, True, False),
    "x+": (RW, False, True, False, True, False),
    "xa": (W, True, True, False, False, True),
    "rx": (W, False, True, False, True, False),
    "rw": (W, False, True, True, False, False),
    "wa": (W, False, True, True, False, True),
    "ra": (W, True, True, False, False, True),
}

OPEN_CASES = [pytest.param("AsyncFile", m, id=f"AsyncFile-{m}") for m in PATH_MODES] + [
    pytest.param("open_async", m, id=f"open_async-{m}") for m in ("r+", "w", "a+", "x", "xa", "wa")
]


@pytest.mark.parametrize("opener, mode", OPEN_CASES)
def test_mode_on_existing_file(run: Run, make_file: MakeFile, opener: str, mode: str) -> None:
    access, o_append, _, truncates, exclusive, append = PATH_MODES[mode]
    path = make_file(CONTENT)

    async def scenario() -> None:
        if exclusive:
            with pytest.raises(FileExistsError) as info:
                await open_file(opener, path, mode)
            assert (info.value.errno, info.value.strerror, info.value.filename) == (
                errno.EEXIST,
                OPEN_FAILED,
                path,
            )
            return
        f = await open_file(opener, path, mode)
        fd = f.fileno()
        assert status_flags(fd) == (access, o_append)
        assert fcntl.fcntl(fd, fcntl.F_GETFD) & fcntl.FD_CLOEXEC == 0
        size = 0 if truncates else len(CONTENT)
        assert os.path.getsize(path) == size
        assert await f.tell() == (size if append else 0)
        assert await is_append(f) == append
        await f.close()
        assert f.fileno() == -1
        assert_closed(fd, path)

    run(scenario())
    if exclusive or not truncates:
        with open(path, "rb") as fh:
            assert fh.read() == CONTENT


@pytest.mark.parametrize("mode", [None, *PATH_MODES])
def test_mode_on_missing_file(tmp_path: pathlib.Path, no_umask: None, mode: str | None) -> None:
    creates = mode is not None and PATH_MODES[mode][2]
    path = str(tmp_path / "new.bin")
    args = (path,) if mode is None else (path, mode)
    if not creates:
        with pytest.raises(FileNotFoundError):
            AsyncFile(*args)
        assert not os.path.exists(path)
        return
    assert mode is not None  # no mode (read-only) creates nothing
    f = AsyncFile(*args)
    try:
        info = os.stat(path)
        assert stat.S_ISREG(info.st_mode)
        assert stat.S_IMODE(info.st_mode) == 0o644
        assert info.st_size == 0
        assert status_flags(f.fileno()) == PATH_MODES[mode][:2]
    finally:
        f._close_impl()


def test_path_alone_opens_read_only(run: Run, make_file: MakeFile) -> None:
    path = make_file(CONTENT)

    async def scenario() -> None:
        for f in (AsyncFile(path), await quillmoss.open_async(path)):
            assert status_flags(f.fileno()) == (R, False)
            assert await f.read() == CONTENT
            await f.close()

    run(scenario())


def test_keyword_arguments(run: Run, make_file: MakeFile) -> None:
    path = make_file(CONTENT)

    async def scenario() -> None:
        files = [
            AsyncFile(path=path, mode="a"),
            await quillmoss.open_async(path=path, mode="a"),
        ]
        for f in files:
            assert status_flags(f.fileno()) == (W, True)
            assert await f.tell() == len(CONTENT)
            await f.close()

    run(scenario())


# Every mode the path grammar accepts is accepted for a descriptor too; only
# the append flag is taken from it, so x, w and + change nothing here.
@pytest.mark.parametrize("mode", list(PATH_MODES))
def test_adopted_descriptor_mode(run: Run, make_file: MakeFile, mode: str) -> None:
    path = make_file(CONTENT)
    fd = os.open(path, os.O_RDWR)
    try:
        os.lseek(fd, 3, os.SEEK_SET)
        flags_before = fcntl.fcntl(fd, fcntl.F_GETFL)
        f = AsyncFile(fd, mode)
        append = "a" in mode

        async def scenario() -> None:
            assert await f.tell() == (len(CONTENT) if append else 0)
            assert await is_append(f) == append
            await f.close()

        run(scenario())
        assert fcntl.fcntl(fd, fcntl.F_GETFL) == flags_before
        assert os.lseek(fd, 0, os.SEEK_CUR) == 3
        assert f.fileno() == fd
        with open(path, "rb") as fh:
            assert fh.read() == CONTENT
    finally:
        os.close(fd)


def test_adopted_append_position_ignores_descriptor_offset(run: Run, make_file: MakeFile) -> None:
    path = make_file(CONTENT)
    fd = os.open(path, os.O_RDWR)
    try:
        os.lseek(fd, 0, os.SEEK_SET)
        f = AsyncFile(fd, "a")

        async def scenario() -> None:
            assert await f.tell() == len(CONTENT)
            assert await f.write(b"AB") == 2
            assert await f.tell() == len(CONTENT) + 2
            await f.close()

        run(scenario())
        with open(path, "rb") as fh:
            assert fh.read() == CONTENT + b"AB"
    finally:
        os.close(fd)


def test_adopted_descriptor_defaults(run: Run, make_file: MakeFile) -> None:
    path = make_file(CONTENT)
    fd = os.open(path, os.O_RDONLY)
    try:
        os.lseek(fd, 4, os.SEEK_SET)
        f = AsyncFile(fd)

        async def scenario() -> None:
            assert await f.tell() == 0
            assert await f.read(3) == b"012"
            await f.close()

        run(scenario())
        assert f.fileno() == fd
        os.fstat(fd)
    finally:
        os.close(fd)


@pytest.mark.parametrize(
    "make_args",
    [
        pytest.param(lambda fd: ((fd, "rb", True), {}), id="positional"),
        pytest.param(lambda fd: ((), {"fd": fd, "owns_fd": True}), id="keyword"),
    ],
)
def test_owned_descriptor_is_closed(
    run: Run,
    make_file: MakeFile,
    make_args: Callable[[int], tuple[tuple[Any, ...], dict[str, Any]]],
) -> None:
    path = make_file(CONTENT)
    fd = os.open(path, os.O_RDONLY)
    args, kwargs = make_args(fd)
    f = AsyncFile(*args, **kwargs)

    async def scenario() -> None:
        assert await f.read() == CONTENT
        await f.close()

    run(scenario())
    assert f.fileno() == -1
    assert_closed(fd, path)


@pytest.mark.parametrize("owns_fd", [1, 0, None, "yes"])
def test_owns_fd_must_be_bool(make_file: MakeFile, owns_fd: Any) -> None:
    fd = os.open(make_file(CONTENT), os.O_RDONLY)
    try:
        with pytest.raises(TypeError):
            AsyncFile(fd, "rb", owns_fd)
        os.fstat(fd)
    finally:
        os.close(fd)


@pytest.mark.parametrize(
    "make_args",
    [
        pytest.param(lambda p: (pathlib.Path(p),), id="pathlib"),
        pytest.param(lambda p: (pathlib.Path(p), "rb"), id="pathlib-mode"),
        pytest.param(lambda p: (os.fsencode(p),), id="bytes-path"),
        pytest.param(lambda p: (p, b"rb"), id="bytes-mode"),
        pytest.param(lambda p: (p, None), id="none-mode"),
        pytest.param(lambda p: (2**31,), id="fd-too-large"),
        pytest.param(lambda p: (3.0,), id="float-fd"),
    ],
)
def test_constructor_argument_types(
    make_file: MakeFile, make_args: Callable[[str], tuple[Any, ...]]
) -> None:
    with pytest.raises(TypeError):
        AsyncFile(*make_args(make_file(CONTENT)))


BAD_MODES = [
    pytest.param("xw", COMBINE, id="xw"),
    pytest.param("wx+", COMBINE, id="wx+"),
    pytest.param("", MISSING, id="empty"),
    pytest.param("b", MISSING, id="b"),
    pytest.param("+", MISSING, id="plus"),
    pytest.param("t", MISSING, id="t"),
]


@pytest.fixture
def untouched(tmp_path: pathlib.Path) -> Iterator[tuple[str, str]]:
    """A missing path and an existing file that a rejected open must leave alone."""
    existing = tmp_path / "existing.bin"
    existing.write_bytes(CONTENT)
    missing = tmp_path / "missing.bin"
    yield str(missing), str(existing)
    assert not missing.exists()
    assert existing.read_bytes() == CONTENT


@pytest.mark.parametrize("mode, message", BAD_MODES)
def test_rejected_mode_by_path(untouched: tuple[str, str], mode: str, message: str) -> None:
    for path in untouched:
        with pytest.raises(ValueError) as info:
            AsyncFile(path, mode)
        assert str(info.value) == message


@pytest.mark.parametrize("mode, message", BAD_MODES)
def test_rejected_mode_leaves_caller_descriptor_open(
    make_file: MakeFile, mode: str, message: str
) -> None:
    fd = os.open(make_file(CONTENT), os.O_RDONLY)
    try:
        with pytest.raises(ValueError) as info:
            AsyncFile(fd, mode, True)
        assert str(info.value) == message
        os.fstat(fd)
        assert os.pread(fd, 3, 0) == b"012"
    finally:
        os.close(fd)


@pytest.mark.parametrize("mode, message", BAD_MODES)
def test_rejected_mode_by_open_async(
    run: Run, untouched: tuple[str, str], mode: str, message: str
) -> None:
    async def scenario() -> None:
        for path in untouched:
            future = quillmoss.open_async(path, mode)
            with pytest.raises(ValueError) as info:
                await future
            assert str(info.value) == message
        assert quillmoss.debug_batcher_outstanding() == 0

    run(scenario())


def enotdir_path(tmp_path: pathlib.Path) -> str:
    regular = tmp_path / "regular.bin"
    regular.write_bytes(CONTENT)
    return str(regular / "child.bin")


# (path factory, mode, exception class, errno). ENOTDIR maps to
# FileNotFoundError; EISDIR goes through OSError itself, whose constructor
# chooses the subclass for errno 21.
FAILED_OPENS = [
    pytest.param(
        lambda t: str(t / "missing.bin"), "r", FileNotFoundError, errno.ENOENT, id="missing-r"
    ),
    pytest.param(
        lambda t: str(t / "missing.bin"), "r+", FileNotFoundError, errno.ENOENT, id="missing-r+"
    ),
    pytest.param(
        lambda t: str(t / "no_dir" / "f.bin"),
        "w",
        FileNotFoundError,
        errno.ENOENT,
        id="missing-dir-w",
    ),
    pytest.param(enotdir_path, "w", FileNotFoundError, errno.ENOTDIR, id="not-a-dir-w"),
    pytest.param(
        lambda t: str(t), "w", type(OSError(errno.EISDIR, "")), errno.EISDIR, id="directory-w"
    ),
    pytest.param(
        lambda t: str(t), "a+", type(OSError(errno.EISDIR, "")), errno.EISDIR, id="directory-a+"
    ),
    pytest.param(
        lambda t: str(t), "r", type(OSError(errno.EISDIR, "")), errno.EISDIR, id="directory-r"
    ),
]


@pytest.mark.parametrize("opener", ["AsyncFile", "open_async"])
@pytest.mark.parametrize("make_path, mode, exc_type, errnum", FAILED_OPENS)
def test_failed_open(
    run: Run,
    tmp_path: pathlib.Path,
    opener: str,
    make_path: Callable[[pathlib.Path], str],
    mode: str,
    exc_type: type[OSError],
    errnum: int,
) -> None:
    path = make_path(tmp_path)

    async def scenario() -> OSError:
        with pytest.raises(OSError) as info:
            await open_file(opener, path, mode)
        return info.value

    exc = run(scenario())
    assert type(exc) is exc_type
    assert (exc.errno, exc.strerror, exc.filename) == (errnum, OPEN_FAILED, path)


def test_open_async_refuses_a_directory_for_reading_and_leaks_no_descriptor(
    run: Run, tmp_path: pathlib.Path
) -> None:
    # Opened for reading, a directory is refused on the worker that opened
    # it, as the built-in open refuses it (it cannot be a file to read).
    regular = tmp_path / "regular.bin"
    regular.write_bytes(CONTENT)

    async def scenario() -> tuple[OSError, int]:
        # The loop's own descriptors (its inbox, the ring) come first.
        await (await quillmoss.open_async(str(regular), "r")).close()
        before = open_fd_count()
        with pytest.raises(OSError) as info:
            await quillmoss.open_async(str(tmp_path), "r")
        for _ in range(100):  # the number is closed by the worker, just after
            if open_fd_count() == before:
                break
            await asyncio.sleep(0.01)
        return info.value, open_fd_count() - before

    exc, leaked = run(scenario())
    assert type(exc) is IsADirectoryError
    assert (exc.errno, exc.strerror, exc.filename) == (errno.EISDIR, OPEN_FAILED, str(tmp_path))
    assert leaked == 0


@pytest.mark.parametrize("opener", ["AsyncFile", "open_async"])
def test_opens_leak_no_descriptor(
    run: Run, tmp_path: pathlib.Path, make_file: MakeFile, opener: str
) -> None:
    path = make_file(CONTENT)
    missing = str(tmp_path / "missing.bin")

    async def scenario() -> tuple[int, int]:
        for _ in range(3):  # let one-time set-up (pool, probe) happen first
            await (await open_file(opener, path, "r")).close()
        before = open_fd_count()
        for _ in range(30):
            f = await open_file(opener, path, "r+")
            await f.close()
            with pytest.raises(FileNotFoundError):
                await open_file(opener, missing, "r")
            with pytest.raises(ValueError):
                await open_file(opener, missing, "xw")
        return before, open_fd_count()

    before, after = run(scenario())
    assert after == before


def test_open_async_needs_running_loop(tmp_path: pathlib.Path) -> None:
    path = tmp_path / "created.bin"
    with pytest.raises(RuntimeError):
        quillmoss.open_async(str(path), "w")
    # Had a task been queued, a worker would create the file: give it time.
    asyncio.run(asyncio.sleep(0.2))
    assert not path.exists()


def test_open_async_rejects_non_str(run: Run, make_file: MakeFile) -> None:
    path = make_file(CONTENT)

    async def scenario() -> None:
        with pytest.raises(TypeError):
            quillmoss.open_async(pathlib.Path(path))  # type: ignore[arg-type]  # the misuse tested
        with pytest.raises(TypeError):
            quillmoss.open_async(path, None)  # type: ignore[arg-type]  # as above
        assert quillmoss.debug_batcher_outstanding() == 0

    run(scenario())


def test_open_async_file_works(run: Run, tmp_path: pathlib.Path) -> None:
    path = str(tmp_path / "data.bin")

    async def scenario() -> None:
        future = quillmoss.open_async(path, "w+")
        assert isinstance(future, asyncio.Future)
        f = await future
        assert isinstance(f, AsyncFile)
        assert await f.write(b"hello world") == 11
        assert await f.read_at(6, 5) == b"world"
        assert await f.seek(0) == 0
        assert await f.read() == b"hello world"
        await f.close()
        assert f.fileno() == -1

    run(scenario())
    with open(path, "rb") as fh:
        assert fh.read() == b"hello world"


def test_pending_open_async_is_counted(run: Run, tmp_path: pathlib.Path) -> None:
    """Opening a FIFO for writing blocks until a reader appears, which keeps
    the open pending for as long as the test wants."""
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)

    async def scenario() -> None:
        assert quillmoss.debug_batcher_outstanding() == 0
        future = quillmoss.open_async(fifo, "w")
        reader = None
        try:
            assert quillmoss.debug_batcher_outstanding() == 1
            await asyncio.sleep(0.2)
            assert not future.done()
            assert quillmoss.debug_batcher_outstanding() == 1
        finally:
            reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            f = await future
            assert quillmoss.debug_batcher_outstanding() == 0
            assert await f.write(b"through") == 7
            await f.close()
            assert os.read(reader, 100) == b"through"
        finally:
            os.close(reader)

    run(scenario())


def test_many_concurrent_open_async(run: Run, tmp_path: pathlib.Path) -> None:
    count = 200
    paths = []
    for i in range(count):
        path = tmp_path / f"f{i}.bin"
        path.write_bytes(b"file %d" % i)
        paths.append(str(path))

    async def scenario() -> None:
        futures = [quillmoss.open_async(p) for p in paths]
        assert quillmoss.debug_batcher_outstanding() <= count
        files = await asyncio.gather(*futures)
        assert quillmoss.debug_batcher_outstanding() == 0
        assert len({f.fileno() for f in files}) == count
        contents = await asyncio.gather(*(f.read() for f in files))
        assert contents == [b"file %d" % i for i in range(count)]
        for f in files:
            await f.close()

    run(scenario())


def test_open_async_leaves_no_reference_on_loop(
    run: Run, make_file: MakeFile, tmp_path: pathlib.Path
) -> None:
    path = make_file(CONTENT)
    missing = str(tmp_path / "missing.bin")

    async def one_round() -> None:
        f = await quillmoss.open_async(path)
        await f.close()
        with pytest.raises(FileNotFoundError):
            await quillmoss.open_async(missing)
        with pytest.raises(ValueError):
            await quillmoss.open_async(missing, "xw")

    async def settled_refcount(loop: asyncio.AbstractEventLoop) -> int:
        # Let the loop idle a moment so that transient references (handles of
        # callbacks already run, frames of finished tasks) are gone.
        await asyncio.sleep(0.05)
        gc.collect()
        return sys.getrefcount(loop)

    async def scenario() -> int:
        loop = asyncio.get_running_loop()
        await one_round()  # the loop's batcher keeps its own hold from here on
        before = await settled_refcount(loop)
        for _ in range(20):
            await one_round()
        for _ in range(40):
            after = await settled_refcount(loop)
            if after == before:
                break
        return after - before

    assert run(scenario()) == 0


WORKER_COUNT_SCRIPT = """
import asyncio, os, time, quillmoss

def named_workers():
    # The library's helper threads are all named quillmoss-batch: the pool's
    # workers and the one thread that watches stuck batches and closed loops.
    count = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as fh:
                count += fh.read().strip() == "quillmoss-batch"
        except OSError:
            pass  # the thread ended meanwhile
    return count - 1

def pool_workers():
    # Each thread names itself as it starts: count once the names settle.
    seen = named_workers()
    for _ in range(100):
        time.sleep(0.01)
        now = named_workers()
        if now == seen:
            return now
        seen = now
    return seen

quillmoss.configure({"io_worker_count": SETTING})
with open("data.bin", "wb") as fh:
    fh.write(b"abc")

async def main():
    f = await quillmoss.open_async("data.bin")
    assert await f.read() == b"abc"
    await f.close()
    started = pool_workers()
    quillmoss.configure({"io_worker_count": 8})
    await (await quillmoss.open_async("data.bin")).close()
    print(started, pool_workers())

asyncio.run(main())
"""


@pytest.mark.parametrize(
    "setting, expected",
    [(4, 4), (1, 1), (0, min(16, 2 * max(1, os.cpu_count() or 0)))],
)
def test_first_open_async_starts_configured_workers(
    run_python: RunPython, setting: int, expected: int
) -> None:
    result = run_python(WORKER_COUNT_SCRIPT.replace("SETTING", str(setting)))
    assert result.returncode == 0, result.stderr
    started, after_reconfigure = map(int, result.stdout.split())
    assert started == expected
    # a running pool keeps its size when the setting changes
    assert after_reconfigure == expected
