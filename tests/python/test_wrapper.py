"""quillmoss.open and the binary wrapper: the context manager on every way out
of the block (cancellation during the open included), line reading against
the built-in open, read-ahead that never shows in positions and one read per
chunk rather than per line. Arguments, errors and the rest of the surface are
compared with the built-in open in test_builtin_parity.py."""

import asyncio
import errno
import math
import os
import pathlib
import sys
import threading
from collections.abc import Awaitable, Callable
from typing import Any, cast

import pytest

import quillmoss
from conftest import open_fd_count
from fixture_types import MakeFile, Run
from quillmoss import AsyncBinaryFile, AsyncFile, AsyncTextFile
from quillmoss._wrapper import LINE_CHUNK


def assert_descriptor_closed(fd: int, path: str) -> None:
    try:
        info = os.fstat(fd)
    except OSError as exc:
        assert exc.errno == errno.EBADF
    else:  # the number was handed out again since: not to our file
        target = os.stat(path)
        assert (info.st_dev, info.st_ino) != (target.st_dev, target.st_ino)


# ------------------------------------------------------------ the opener


class Boom(Exception):
    pass


@pytest.mark.parametrize("exit_by", ["end", "exception", "cancellation"])
def test_async_with_closes_the_file_however_the_block_is_left(
    run: Run, make_file: MakeFile, exit_by: str
) -> None:
    path = make_file(b"data\n")

    async def body(entered: asyncio.Future[tuple[AsyncBinaryFile, int]]) -> None:
        async with quillmoss.open(path, "r+b") as f:
            entered.set_result((f, f.fileno()))
            assert await f.readline() == b"data\n"
            if exit_by == "exception":
                raise Boom()
            if exit_by == "cancellation":
                await asyncio.Event().wait()

    async def scenario() -> tuple[AsyncBinaryFile, int, BaseException | None, bool]:
        entered: asyncio.Future[tuple[AsyncBinaryFile, int]]
        entered = asyncio.get_running_loop().create_future()
        task = asyncio.ensure_future(body(entered))
        f, fd = await entered
        if exit_by == "cancellation":
            await asyncio.sleep(0)
            task.cancel()
        outcome = (await asyncio.gather(task, return_exceptions=True))[0]
        return f, fd, outcome, task.cancelled()

    f, fd, outcome, cancelled = run(scenario())
    assert isinstance(f, AsyncBinaryFile) and f.closed
    assert f.raw.fileno() == -1
    assert_descriptor_closed(fd, path)
    expected = {"end": type(None), "exception": Boom, "cancellation": asyncio.CancelledError}[
        exit_by
    ]
    assert type(outcome) is expected
    assert cancelled == (exit_by == "cancellation")


def test_await_gives_the_file_and_each_use_opens_anew(run: Run, make_file: MakeFile) -> None:
    path = make_file(b"a\nb\n")

    async def scenario() -> None:
        opener = quillmoss.open(path)
        first = await opener
        second = await opener
        assert first is not second and first.fileno() != second.fileno()
        assert (await first.readline(), await second.read()) == (b"a\n", b"a\nb\n")
        await first.close()
        await first.close()  # again: nothing happens
        await second.close()
        async with opener as outer, opener as inner:
            assert outer is not inner
        assert outer.closed and inner.closed

    run(scenario())


def test_cancelled_open_leaves_no_descriptor(run: Run, tmp_path: pathlib.Path) -> None:
    """Opening a FIFO for writing blocks until a reader appears, so the open
    is surely still running when its task is cancelled."""
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)

    async def opener() -> None:
        async with quillmoss.open(fifo, "wb"):
            pytest.fail("the block must not run")

    async def scenario() -> tuple[bool, int, int]:
        await (await quillmoss.open(str(tmp_path / "warm-up"), "wb")).close()  # the loop's set-up
        before = open_fd_count()
        task = asyncio.ensure_future(opener())
        await asyncio.sleep(0.1)
        assert quillmoss.debug_batcher_outstanding() == 1  # the open is still running
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # With a reader the open completes, for nobody: the file must be closed.
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            # The native side has nothing to wait on: poll its count.
            while quillmoss.debug_batcher_outstanding():  # noqa: ASYNC110
                await asyncio.sleep(0.005)
            for _ in range(10):
                await asyncio.sleep(0)  # the future's callbacks
            try:
                writer_gone = os.read(reader, 1) == b""
            except BlockingIOError:  # a writer is still open
                writer_gone = False
        finally:
            os.close(reader)
        return writer_gone, before, open_fd_count()

    writer_gone, before, after = run(scenario())
    assert writer_gone, "the file opened after the cancellation was not closed"
    assert after == before


def test_opener_runs_off_the_loop_and_a_cancelled_one_leaves_no_descriptor(
    run: Run, tmp_path: pathlib.Path
) -> None:
    """The opener opens a FIFO for writing, which blocks until a reader
    appears: it is surely still running when its task is cancelled."""
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    threads: list[int] = []
    opened: list[int] = []

    def opener(path: str, flags: int) -> int:
        threads.append(threading.get_ident())
        fd = os.open(path, flags)
        opened.append(fd)
        return fd

    async def opening() -> None:
        async with quillmoss.open(fifo, "wb", opener=opener):
            pytest.fail("the block must not run")

    async def scenario() -> bool:
        task = asyncio.ensure_future(opening())
        # The opener runs on a worker thread, which has no loop to signal: poll.
        while not threads:  # noqa: ASYNC110
            await asyncio.sleep(0.005)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # With a reader the opener returns, for nobody: its descriptor must be closed.
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            while not opened:  # noqa: ASYNC110 - filled on a worker thread, as above
                await asyncio.sleep(0.005)
            for _ in range(10):
                await asyncio.sleep(0)  # the future's callbacks
            assert_descriptor_closed(opened[0], fifo)
        finally:
            os.close(reader)
        return threads[0] != threading.get_ident()

    assert run(scenario()), "the opener ran on the loop's thread"


# --------------------------------------------------- binary line reading

LINES = [
    b"",
    b"\n",
    b"no line end",
    b"a\nbb\r\nccc\rdddd\n\n\n",
    b"x" * 300 + b"\n" + b"y" * 10,
]


@pytest.mark.parametrize("chunk", [1, 7, None], ids=["chunk1", "chunk7", "default"])
@pytest.mark.parametrize("content", LINES, ids=["empty", "newline", "no-end", "mixed", "long"])
def test_binary_lines_match_builtin_open(
    run: Run, make_file: MakeFile, content: bytes, chunk: int | None
) -> None:
    path = make_file(content)
    with open(path, "rb") as f:
        lines = list(f)
    with open(path, "rb") as f:
        limited = [f.readline(limit) for limit in (3, 0, 5, None, -1, 2) * 4]

    async def scenario() -> None:
        if chunk:
            quillmoss.configure({"buffer_size": chunk})
        async with quillmoss.open(path) as f:
            assert isinstance(f, AsyncBinaryFile)
            assert [line async for line in f] == lines
        async with quillmoss.open(path) as f:
            assert [await f.readline(limit) for limit in (3, 0, 5, None, -1, 2) * 4] == limited

    run(scenario())


# Steps run on the wrapper and on the built-in buffered file over equal files:
# (method, arguments); readinto takes the size of a fresh target.
Step = tuple[Any, ...]
SCRIPTS: dict[str, list[Step]] = {
    "read-after-line": [
        ("readline",),
        ("read", 1),
        ("tell",),
        ("read", 3),
        ("tell",),
        ("read",),
        ("tell",),
    ],
    "relative-seek": [
        ("readline",),
        ("seek", -2, 1),
        ("tell",),
        ("readline",),
        ("seek", 3, 1),
        ("readline",),
    ],
    "write-after-line": [
        ("readline",),
        ("write", b"XY"),
        ("tell",),
        ("readline",),
        ("seek", 0),
        ("read",),
    ],
    "end-seek-write": [
        ("readline",),
        ("seek", 0, 2),
        ("write", b"Z\n"),
        ("seek", 0),
        ("readline",),
        ("read",),
    ],
    "readinto-after-line": [("readline",), ("readinto", 4), ("tell",), ("readline",)],
    "lines-after-seek": [
        ("readline",),
        ("readline",),
        ("seek", 1),
        ("readline",),
        ("read", 100),
        ("readline",),
    ],
}


def call(f: Any, step: Step) -> tuple[Any, Callable[[Any], Any]]:
    """The step's call, and how to read its result."""
    name, *args = step
    if name == "readinto":
        target = bytearray(args[0])
        return f.readinto(target), lambda count: (count, bytes(target))
    return getattr(f, name)(*args), lambda result: result


@pytest.mark.parametrize("script", SCRIPTS.values(), ids=SCRIPTS.keys())
def test_read_ahead_never_shows(run: Run, make_file: MakeFile, script: list[Step]) -> None:
    content = b"ab\nline two\nthree\n"
    ours_path, builtin_path = make_file(content), make_file(content)
    expected: list[Any] = []
    with open(builtin_path, "r+b") as f:
        for step in script:
            result, finish = call(f, step)
            expected.append(finish(result))

    async def scenario() -> list[Any]:
        quillmoss.configure({"buffer_size": 5})
        results: list[Any] = []
        async with quillmoss.open(ours_path, "r+b") as f:
            for step in script:
                pending, finish = call(f, step)
                results.append(finish(await pending))
        return results

    assert run(scenario()) == expected
    with open(ours_path, "rb") as a, open(builtin_path, "rb") as b:
        assert a.read() == b.read()


def test_write_at_and_truncate_see_through_the_read_ahead(run: Run, make_file: MakeFile) -> None:
    path = make_file(b"line1\nline2\nline3\n")

    async def scenario() -> None:
        async with quillmoss.open(path, "r+b") as f:
            assert await f.readline() == b"line1\n"  # the whole file is read ahead
            assert await f.write_at(6, b"LINE2") == 5
            assert await f.tell() == 6
            assert await f.readline() == b"LINE2\n"
            assert await f.truncate(14) == 14
            assert await f.tell() == 12
            assert await f.read() == b"li"
            assert await f.truncate(3) == 3  # as the built-in: the position stays
            assert await f.tell() == 14

    run(scenario())


# ---------------------------------------------- one read per chunk


class CountingFile:
    """An AsyncFile that counts the reads it is asked for."""

    def __init__(self, raw: AsyncFile) -> None:
        self.raw, self.reads = raw, 0

    def read(self, size: int = -1) -> asyncio.Future[bytes]:
        self.reads += 1
        return self.raw.read(size)

    def __getattr__(self, name: str) -> Any:
        return getattr(self.raw, name)


# Iteration reads blocks larger than buffer_size: LINE_CHUNK bytes for
# binary files (after a first read of buffer_size), _SPLIT_BLOCK for text
# files.
@pytest.mark.parametrize(
    ("wrapper", "chunk"),
    [(AsyncBinaryFile, LINE_CHUNK), (AsyncTextFile, AsyncTextFile._SPLIT_BLOCK)],
)
def test_lines_cost_one_read_per_chunk(
    run: Run,
    make_file: MakeFile,
    wrapper: type[AsyncBinaryFile] | type[AsyncTextFile],
    chunk: int,
) -> None:
    content = b"".join(b"line %d\n" % i for i in range(3000 + LINE_CHUNK // 4))
    path = make_file(content)

    async def scenario() -> tuple[list[bytes | str], int]:
        counting = CountingFile(AsyncFile(path))
        # The counter stands in for the AsyncFile it forwards to.
        f = wrapper(cast(AsyncFile, counting), buffer_size=4096)
        lines = [line async for line in f]
        await f.close()
        return lines, counting.reads

    lines, reads = run(scenario())
    assert len(lines) == 3000 + LINE_CHUNK // 4
    # A binary file's first read is buffer_size: large chunks come once lines
    # run on from one chunk to the next.
    first = 4096 if wrapper is AsyncBinaryFile else 0
    chunks = math.ceil((len(content) - first) / chunk) + (1 if first else 0)
    assert reads == chunks + 1  # the last read finds the end


def test_concurrent_line_reads_and_writes_keep_their_order(run: Run, make_file: MakeFile) -> None:
    path = make_file(b"".join(b"%d\n" % i for i in range(50)))
    out = make_file()

    async def scenario() -> list[bytes]:
        quillmoss.configure({"buffer_size": 16})
        async with quillmoss.open(path) as f:
            lines = await asyncio.gather(*(f.readline() for _ in range(50)))
        async with quillmoss.open(out, "w", encoding="utf-8") as g:
            await asyncio.gather(*(g.write(f"{i}\n") for i in range(50)))
        return lines

    assert run(scenario()) == [b"%d\n" % i for i in range(50)]
    with open(out, "rb") as fh, open(path, "rb") as original:
        assert fh.read() == original.read()


def test_buffer_size_comes_from_the_configuration_at_open(run: Run, make_file: MakeFile) -> None:
    path = make_file(b"x")

    async def scenario() -> tuple[int, int]:
        quillmoss.configure({"buffer_size": 12345})
        async with quillmoss.open(path) as f, quillmoss.open(path, "r") as t:
            quillmoss.configure({"buffer_size": 99})
            return f.buffer_size, t.buffer_size

    assert run(scenario()) == (12345, 12345)


PART_WAY_READS: dict[str, tuple[str, Callable[[Any], Awaitable[object]]]] = {
    "read(16)": ("rb", lambda f: f.read(16)),
    "read()": ("rb", lambda f: f.read()),
    "readinto(16)": ("rb", lambda f: f.readinto(bytearray(16))),
    "text read(16)": ("r", lambda f: f.read(16)),
    "text readline()": ("r", lambda f: f.readline()),
    "text readline(), small buffer": ("r", lambda f: f.readline()),
}


@pytest.mark.parametrize("call", list(PART_WAY_READS))
def test_a_stream_read_cancelled_part_way_keeps_what_it_read(run: Run, call: str) -> None:
    """Reads that go on after a short piece (as the built-in's buffered and
    text reads do on a pipe), cancelled then: what they already took is the
    next read's, never lost."""
    mode, start = PART_WAY_READS[call]
    read_end, write_end = os.pipe()
    buffering = 4 if "small buffer" in call else -1

    async def scenario() -> bytes | str:
        async with quillmoss.open(read_end, mode, buffering=buffering) as f:
            pending = asyncio.ensure_future(start(f))
            os.write(write_end, b"first")
            await asyncio.sleep(0.1)  # the first piece came; the read waits on
            pending.cancel()
            with pytest.raises(asyncio.CancelledError):
                await pending
            os.write(write_end, b"second\n")
            os.close(write_end)
            return await asyncio.wait_for(f.read(), 5)

    assert run(scenario()) in (b"firstsecond\n", "firstsecond\n")


@pytest.mark.parametrize("mode", ["rb", "r"])
def test_close_of_a_file_with_a_line_read_waiting_on_an_idle_pipe(run: Run, mode: str) -> None:
    """close() waits for the read before it only up to the close timeout;
    then that read is cancelled (it fails with ECANCELED) and the file is
    closed: a quiet writer never holds a close for good."""
    quillmoss.configure({"close_timeout_ms": 200})
    read_end, write_end = os.pipe()

    async def scenario() -> tuple[bool, int | None]:
        f = await quillmoss.open(read_end, mode)
        line = asyncio.ensure_future(f.readline())
        await asyncio.sleep(0.05)
        await asyncio.wait_for(f.close(), 5)
        with pytest.raises(OSError) as caught:
            await asyncio.wait_for(line, 5)
        return f.closed, caught.value.errno

    try:
        assert run(scenario()) == (True, errno.ECANCELED)
    finally:
        os.close(write_end)


def _outcome(call: Callable[[], object]) -> tuple[object, ...]:
    try:
        return ("ok", call())
    except Exception as error:  # the class, errno and message are compared
        return (type(error).__name__, getattr(error, "errno", None), str(error))


async def _async_outcome(call: Callable[[], Awaitable[object]]) -> tuple[object, ...]:
    try:
        return ("ok", await call())
    except Exception as error:
        return (type(error).__name__, getattr(error, "errno", None), str(error))


@pytest.mark.parametrize(
    "mode, buffering", [("rb", -1), ("rb", 0), ("r", -1), ("wb", -1), ("wb", 0), ("w", -1)]
)
def test_positions_of_a_fifo_fail_as_the_builtins_do(
    run: Run, tmp_path: pathlib.Path, mode: str, buffering: int
) -> None:
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    keep = os.open(fifo, os.O_RDWR)  # neither end's open waits
    calls = ["tell", "seek0", "seek_end", "truncate"]

    def builtin() -> list[tuple[object, ...]]:
        with open(fifo, mode, buffering=buffering) as f:
            steps = {
                "tell": f.tell,
                "seek0": lambda: f.seek(0),
                "seek_end": lambda: f.seek(0, 2),
                "truncate": lambda: f.truncate(0),
            }
            return [_outcome(steps[name]) for name in calls if name != "truncate" or "w" in mode]

    async def ours() -> list[tuple[object, ...]]:
        async with quillmoss.open(fifo, mode, buffering=buffering) as f:
            steps = {
                "tell": f.tell,
                "seek0": lambda: f.seek(0),
                "seek_end": lambda: f.seek(0, 2),
                "truncate": lambda: f.truncate(0),
            }
            return [
                await _async_outcome(steps[name])
                for name in calls
                if name != "truncate" or "w" in mode
            ]

    try:
        assert run(ours()) == builtin()
    finally:
        os.close(keep)


def test_a_second_close_waits_for_the_first(run: Run) -> None:
    quillmoss.configure({"close_timeout_ms": 200})
    read_end, write_end = os.pipe()

    async def scenario() -> bool:
        f = await quillmoss.open(read_end, "rb")
        line = asyncio.ensure_future(f.readline())
        await asyncio.sleep(0.05)
        first = asyncio.ensure_future(f.close())
        await asyncio.sleep(0)
        await asyncio.wait_for(f.close(), 5)
        done = first.done()
        await first
        with pytest.raises(OSError):
            await line
        return done

    try:
        assert run(scenario()) is True
    finally:
        os.close(write_end)


# Lines of every kind the split meets: b"\r" inside lines (the slower split),
# an empty line, one longer than a read, and no b"\n" at the end.
_ITER_CONTENT = (
    b"".join(b"line %d %s\n" % (i, b"x" * (i % 97)) for i in range(5000))
    + b"carriage\rreturn\r\n\n"
    + b"y" * (LINE_CHUNK * 2 + 5)
    + b"\n"
    + b"".join(b"tail %d\n" % i for i in range(3000))
    + b"no end"
)

# Steps taken while iterating, as (name, argument): each runs after a line
# is read, on our file and on the built-in's, and must give the same result.
_STEPS: dict[str, list[tuple[str, Any]]] = {
    "readline": [("readline", -1), ("readline", 3), ("readline", 0)],
    "read": [("read", 5), ("read", 200), ("read1", 7), ("peek", 0)],
    "readinto": [("readinto", 9)],
    "positions": [("tell", None), ("seek_cur", 0), ("seek_cur", 5), ("seek_here", None)],
    "write": [("write", b"WRITTEN"), ("tell", None)],
}


async def _step_ours(f: AsyncBinaryFile, name: str, arg: Any) -> object:
    if name == "readinto":
        buf = bytearray(arg)
        return (await f.readinto(buf), bytes(buf))
    if name == "peek":
        return (await f.peek())[:1]  # only the first byte is promised
    if name == "seek_cur":
        return await f.seek(arg, os.SEEK_CUR)
    if name == "seek_here":
        return await f.seek(await f.tell())
    method = getattr(f, name)
    return await (method() if arg is None else method(arg))


def _step_builtin(f: Any, name: str, arg: Any) -> object:
    if name == "readinto":
        buf = bytearray(arg)
        return (f.readinto(buf), bytes(buf))
    if name == "peek":
        return f.peek()[:1]
    if name == "seek_cur":
        return f.seek(arg, os.SEEK_CUR)
    if name == "seek_here":
        return f.seek(f.tell())
    method = getattr(f, name)
    return method() if arg is None else method(arg)


@pytest.mark.parametrize("steps", list(_STEPS))
@pytest.mark.parametrize("every", [1, 1777])
def test_iteration_interleaved_matches_builtin(
    run: Run, make_file: MakeFile, steps: str, every: int
) -> None:
    """Every few lines one step of ``steps``: the lines and the steps' results
    are the built-in's, and so is the file at the end (writes included)."""
    path = make_file(_ITER_CONTENT)
    oracle_path = make_file(_ITER_CONTENT)
    plan = _STEPS[steps]

    expected: list[object] = []
    with open(oracle_path, "r+b") as f:
        for count, line in enumerate(f):
            expected.append(line)
            if count % every == 0:
                name, arg = plan[count // every % len(plan)]
                expected.append(_step_builtin(f, name, arg))

    async def scenario() -> list[object]:
        got: list[object] = []
        async with await quillmoss.open(path, "r+b") as f:
            count = 0
            async for line in f:
                got.append(line)
                if count % every == 0:
                    name, arg = plan[count // every % len(plan)]
                    got.append(await _step_ours(f, name, arg))
                count += 1
        return got

    assert run(scenario()) == expected
    assert pathlib.Path(path).read_bytes() == pathlib.Path(oracle_path).read_bytes()


def test_iteration_plain_matches_builtin(run: Run, make_file: MakeFile) -> None:
    for content in (b"", b"\n", b"a", _ITER_CONTENT):
        path = make_file(content)
        with open(path, "rb") as f:
            expected = list(f)

        async def scenario(path: str = path) -> tuple[list[bytes], list[bytes]]:
            async with await quillmoss.open(path, "rb") as f:
                lines = [line async for line in f]
                await f.seek(0)
                return lines, await f.readlines()

        assert run(scenario()) == (expected, expected)


async def _lines_by_anext(f: Any) -> list[Any]:
    lines = []
    while (line := await anext(f, None)) is not None:
        lines.append(line)
    return lines


async def _lines_traced(f: Any) -> list[Any]:
    # With a tracer set (coverage, a debugger), the interpreter steps what
    # `await` is given with __next__ rather than sending into it.
    sys.settrace(lambda *_: None)
    try:
        return [line async for line in f]
    finally:
        sys.settrace(None)


async def _lines_by_async_for(f: Any) -> list[Any]:
    return [line async for line in f]


async def _lines_by_tasks(f: Any) -> list[Any]:
    # Each step in a task of its own, as code that races a line against a
    # timeout or another event does: create_task takes only coroutines, so
    # the step must give one whether or not its line is ready.
    lines = []
    while True:
        try:
            lines.append(await asyncio.create_task(f.__anext__()))
        except StopAsyncIteration:
            return lines


@pytest.mark.parametrize("mode", ["rb", "r"])
@pytest.mark.parametrize(
    "step",
    [_lines_by_async_for, _lines_by_anext, _lines_traced, _lines_by_tasks],
    ids=["async-for", "anext", "traced", "tasks"],
)
def test_every_way_of_stepping_gives_the_builtins_lines(
    run: Run, make_file: MakeFile, mode: str, step: Callable[[Any], Awaitable[list[Any]]]
) -> None:
    """A ready line comes out of the step without a coroutine, in an
    awaitable that never suspends; every way of awaiting it gives the lines
    the built-in's iteration gives."""
    path = make_file(_ITER_CONTENT)
    with open(path, mode) as f:
        expected = list(f)

    async def scenario() -> list[Any]:
        async with await quillmoss.open(path, mode) as f:
            return await step(f)

    assert run(scenario()) == expected


@pytest.mark.parametrize("operation", ["readline", "read", "read1", "anext"])
def test_reads_of_a_pipe_cancelled_after_their_bytes_came_lose_nothing(
    run: Run, operation: str
) -> None:
    """A task cancelled after its read of a pipe ended (the bytes came, the
    task had not resumed yet) must leave those bytes to the next read: the
    pipe cannot give them again."""
    calls: dict[str, Callable[[Any], Awaitable[bytes]]] = {
        "readline": lambda f: f.readline(),
        "read": lambda f: f.read(100),
        "read1": lambda f: f.read1(100),
        "anext": lambda f: f.__anext__(),
    }

    async def scenario() -> list[tuple[bytes, bytes]]:
        wrong = []
        for i in range(200):
            reader, writer = os.pipe()
            async with await quillmoss.open(reader, "rb") as f:
                line = b"line %d\n" % i
                step = asyncio.ensure_future(calls[operation](f))
                await asyncio.sleep(0)  # the read waits on the empty pipe
                os.write(writer, line)
                os.close(writer)
                for _ in range(i % 4):  # the cancel lands at a different turn each time
                    await asyncio.sleep(0)
                step.cancel()
                try:
                    got = await step
                except asyncio.CancelledError:
                    got = b""
                got += await asyncio.wait_for(f.read(), 5)
                if got != line:
                    wrong.append((line, got))
        return wrong

    assert run(scenario()) == []


def test_cancelled_iteration_step_loses_no_line(run: Run, make_file: MakeFile) -> None:
    """A next() cancelled while it waits for its chunk (or for its turn
    behind another read) takes no line: iteration goes on where it was."""
    path = make_file(_ITER_CONTENT)
    with open(path, "rb") as f:
        expected = list(f)

    async def scenario() -> list[bytes]:
        got: list[bytes] = []
        async with await quillmoss.open(path, "rb") as f:
            attempt = 0
            while True:
                attempt += 1
                step = asyncio.ensure_future(f.__anext__())
                if attempt % 3:
                    await asyncio.sleep(0)  # started: waits on a read or got its line
                    if attempt % 3 == 1:
                        step.cancel()
                try:
                    got.append(await step)
                except asyncio.CancelledError:
                    pass
                except StopAsyncIteration:
                    return got

    assert run(scenario()) == expected


def test_iteration_keeps_order_with_operations_waiting_their_turn(
    run: Run, make_file: MakeFile
) -> None:
    """A next() issued after a read that waits for the lock hands out the
    line after what that read took, even with lines split and ready."""
    path = make_file(b"".join(b"%d\n" % i for i in range(100)))

    async def scenario() -> list[object]:
        async with await quillmoss.open(path, "rb") as f:
            first = await f.__anext__()  # lines now split and ready
            holder = asyncio.ensure_future(f.tell())  # holds the lock
            await asyncio.sleep(0)
            reading = asyncio.ensure_future(f.read(3))  # waits for its turn
            await asyncio.sleep(0)
            following = await f.__anext__()
            return [first, await holder, await reading, following, await f.tell()]

    assert run(scenario()) == [b"0\n", 2, b"1\n2", b"\n", 6]


@pytest.mark.parametrize("mode", ["rb", "r"])
def test_a_line_read_issued_before_close_still_reads(
    run: Run, make_file: MakeFile, mode: str
) -> None:
    """The close waits for the operations issued before it: a line read
    that had not reached its file read yet when the close was issued still
    reads its line."""
    # No line end: the line read goes on to a second read, to meet the end.
    path = make_file(b"only line")

    async def scenario() -> list[object]:
        f = await quillmoss.open(path, mode)
        steps = (f.readline(), f.close(), f.read())
        return list(await asyncio.gather(*steps, return_exceptions=True))

    line, closed, after = run(scenario())
    assert line in (b"only line", "only line") and closed is None
    assert isinstance(after, ValueError)
