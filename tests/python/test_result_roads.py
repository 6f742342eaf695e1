"""Every road a result can take to its future, for every operation.

Whatever produces a result, the operation joins its loop's arrivals and a
doorbell is rung once per batch; the loop thread's drain settles it. The
roads differ in who produces the result and how the doorbell rings:

* in place: ready at submission on the loop thread (a read the page cache
  serves, a seek, a tell) and settled at once, while the loop's in-place
  window is open;
* ring: an io_uring completion;
* pool: a worker's completion (the worker-pool backend, and on both
  backends the parts that may block: an fstat, a truncate);
* stream: a pipe read, or a write into a full pipe, that waited on the
  stream waiter's thread rather than on a worker;
* close thread: the closing thread ends an awaitable close;
* doorbell call: the loop cannot watch descriptors, so the doorbell is a
  call_soon_threadsafe of the drain instead of an eventfd the loop watches.

Each row forces its road and compares the result with what the built-in
``os``/``open`` gives for the same operation. The road is observed from
outside the library: whether the future was done when the call returned,
how the loop was asked to drain meanwhile (its reader callback, or a
call_soon_threadsafe; the loops here are the test's kind, subclassed only to
count those), and on io_uring whether the ring's completion queue moved
(``CqTail`` in the ring's fdinfo). Ring, pool, stream and close-thread
results all ring the same eventfd: only the ring's counter tells the ring
apart, and nothing tells the last three apart from each other.
"""

from __future__ import annotations

import asyncio
import contextvars
import enum
import errno
import os
import pathlib
from collections.abc import Awaitable, Callable, Iterator
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, TypeVarTuple, Unpack

import pytest

import quillmoss
from invariants import Watch
from quillmoss import AsyncFile
from rings import Ring, ring_completions

if TYPE_CHECKING:
    from _typeshed import FileDescriptorLike

try:
    import uvloop
except ImportError:  # pragma: no cover - the set-up installs it
    uvloop = None  # type: ignore[assignment]

Ts = TypeVarTuple("Ts")

BACKEND = str(quillmoss.get_backend_info()["backend"])
SMALL = 4096  # served from the page cache in place
LARGE = 1 << 20  # above the in-place limit: a ring request or a worker's
UNCACHED = 8 << 20  # read from the disk: long after the call returned
# An in-place result needs the loop's window (0.2 ms since its last drain on
# asyncio's loops, 0.5 ms on uvloop's) still open when the call is made; a
# test thread preempted in between (or slowed down by the sanitizers) misses
# it, so the call is made again.
SANITIZED = os.environ.get("QUILLMOSS_SANITIZED") == "1"
IN_PLACE_ATTEMPTS = 50 if SANITIZED else 5


class Road(enum.Enum):
    IN_PLACE = "in place"
    RING = "ring"
    POOL = "pool"
    STREAM = "stream"
    CLOSE_THREAD = "close thread"
    DOORBELL_CALL = "doorbell call"


EVENTFD_ROADS = {Road.RING, Road.POOL, Road.STREAM, Road.CLOSE_THREAD}


def nowait_writes_supported(folder: pathlib.Path) -> bool:
    """Whether this file system starts a buffered write without blocking."""
    probe = folder / "nowait-probe"
    fd = os.open(probe, os.O_RDWR | os.O_CREAT, 0o600)
    try:
        os.pwritev(fd, [b"x"], 0, os.RWF_NOWAIT)
    except OSError as error:
        if error.errno in (errno.EOPNOTSUPP, errno.EAGAIN):
            return False
        raise
    finally:
        os.close(fd)
        probe.unlink()
    return True


# ---------------------------------------------------------------- observing


@dataclass
class Counts:
    drains: int = 0  # the eventfd doorbell's reader callback ran
    calls: int = 0  # a drain was asked for with call_soon_threadsafe


class ObservingLoop(asyncio.AbstractEventLoop):
    """Counts what the library asks of the loop; a loop that does not watch
    descriptors refuses add_reader, as a loop without a selector does."""

    counts: Counts
    watches_descriptors: bool

    def add_reader(
        self, fd: FileDescriptorLike, callback: Callable[[Unpack[Ts]], Any], *args: *Ts
    ) -> None:
        if not self.watches_descriptors:
            raise NotImplementedError("this loop does not watch descriptors")

        def counted(*given: *Ts) -> None:
            if getattr(callback, "__name__", "") == "drain":
                self.counts.drains += 1
            callback(*given)

        super().add_reader(fd, counted, *args)

    def call_soon_threadsafe(
        self,
        callback: Callable[[Unpack[Ts]], object],
        *args: *Ts,
        context: contextvars.Context | None = None,
    ) -> asyncio.Handle:
        if getattr(callback, "__name__", "") == "drain":
            self.counts.calls += 1
        return super().call_soon_threadsafe(callback, *args, context=context)


class ObservingSelectorLoop(ObservingLoop, asyncio.SelectorEventLoop):
    pass


if uvloop is not None:

    class ObservingUvloop(ObservingLoop, uvloop.Loop):  # type: ignore[misc]
        pass


def observing_loop(kind: str, watches_descriptors: bool) -> ObservingLoop:
    loop: ObservingLoop
    if kind == "uvloop":
        if uvloop is None:
            pytest.skip("uvloop is not installed")
        loop = ObservingUvloop()
    else:
        loop = ObservingSelectorLoop()
    loop.counts = Counts()
    loop.watches_descriptors = watches_descriptors
    return loop


@dataclass
class Seen:
    """How one result travelled."""

    done_at_return: bool
    drains: int
    calls: int
    ring_completions: int


@dataclass
class Issued:
    future: asyncio.Future[Any]
    before: tuple[Counts, dict[Ring, int]]
    done_at_return: bool


# ---------------------------------------------------------------- the bench


@dataclass
class Bench:
    """One row's files, pipes and loop."""

    folder: pathlib.Path
    loop: ObservingLoop
    road: Road
    # Rings that were there before this loop's first operation: other
    # loops', and the loop's own (libuv's).
    foreign_rings: frozenset[Ring] = field(default_factory=lambda: frozenset(ring_completions()))
    files: list[AsyncFile] = field(default_factory=list)
    pipe_ends: list[int] = field(default_factory=list)
    names: Iterator[int] = field(default_factory=lambda: iter(range(1_000_000)))

    def path(self, content: bytes, cached: bool = True) -> str:
        path = self.folder / f"file{next(self.names)}.bin"
        path.write_bytes(content)
        if not cached:
            # Clean pages (on the disk) are dropped from the page cache: a
            # read has to wait for the disk.
            fd = os.open(path, os.O_RDONLY)
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            os.close(fd)
        return str(path)

    def open(self, path: str, mode: str = "rb") -> AsyncFile:
        f = AsyncFile(path, mode)
        self.files.append(f)
        return f

    def open_fd(self, fd: int, mode: str) -> AsyncFile:
        """A file on a duplicate of `fd`, sharing its flags (O_NONBLOCK)."""
        f = AsyncFile(fd, mode)
        self.files.append(f)
        return f

    def pipe(self) -> tuple[int, int]:
        ends = os.pipe()
        self.pipe_ends += ends
        return ends

    async def open_in_place_window(self) -> None:
        """A worker's result drained by the loop opens a new window."""
        helper = self.open(self.path(b"window"))
        await helper.seek(0, 2)

    async def issue(self, call: Callable[[], asyncio.Future[Any]]) -> Issued:
        # Before the window: the kernel writes out a ring's every entry in
        # its fdinfo, which can take longer than the whole window. (The
        # window's own seek comes back through a worker, not the ring.)
        before = (Counts(**vars(self.loop.counts)), ring_completions())
        if self.road is Road.IN_PLACE:
            await self.open_in_place_window()
        future = call()
        return Issued(future, before, future.done())

    def seen(self, issued: Issued) -> Seen:
        counts, tails = issued.before
        moved = sum(
            tail - tails.get(ring, 0)
            for ring, tail in ring_completions().items()
            if ring not in self.foreign_rings
        )
        return Seen(
            issued.done_at_return,
            self.loop.counts.drains - counts.drains,
            self.loop.counts.calls - counts.calls,
            moved,
        )

    async def close_all(self) -> None:
        for f in self.files:
            await f.close()
        for end in self.pipe_ends:
            os.close(end)


# ---------------------------------------------------------------- the rows

# Checks a result (after the row's `outcome`) against the built-in's.
Check = Callable[[object], None]
Acted = tuple[Issued, Check]


def equals(expected: object) -> Check:
    def check(result: object) -> None:
        assert result == expected

    return check


def file_matches(result_wanted: object, ours: str, theirs: str) -> Check:
    """The result, and our file's bytes against the file the built-in changed."""

    def check(result: object) -> None:
        assert (result, file_bytes(ours)) == (result_wanted, file_bytes(theirs))

    return check


def filled(count: int, target: bytearray, their_bytes: bytes) -> Check:
    def check(result: object) -> None:
        assert (result, bytes(target)) == (count, their_bytes)

    return check


@dataclass(frozen=True)
class Conditions:
    backend: str
    nowait_writes: bool  # the file system starts a buffered write without blocking


NO_RING = "the worker-pool backend has no ring"


def everywhere(here: Conditions) -> str | None:
    return None


def uring_only(here: Conditions) -> str | None:
    return None if here.backend == "io_uring" else NO_RING


def pool_backend_only(why_not_on_uring: str) -> Callable[[Conditions], str | None]:
    def applies(here: Conditions) -> str | None:
        return None if here.backend == "thread_pool" else why_not_on_uring

    return applies


def with_nowait_writes(
    also: Callable[[Conditions], str | None],
) -> Callable[[Conditions], str | None]:
    def applies(here: Conditions) -> str | None:
        if not here.nowait_writes:
            return (
                "this file system cannot start a buffered write without blocking "
                "(RWF_NOWAIT): a write never finishes in place nor goes to the ring"
            )
        return also(here)

    return applies


def without_nowait_writes_on_uring(here: Conditions) -> str | None:
    if here.backend == "io_uring" and here.nowait_writes:
        return (
            "this file system starts writes without blocking: io_uring never sends one to a worker"
        )
    return None


@dataclass(frozen=True)
class Row:
    op: str
    road: Road
    # Issues the operation on the bench; gives what it issued and the check
    # of its result against the built-in's for the same operation.
    act: Callable[[Bench], Awaitable[Acted]]
    # Why the road does not exist here, or None.
    skip_reason: Callable[[Conditions], str | None] = everywhere
    # Turns the awaited result into what the check compares (an opened file
    # into its bytes).
    outcome: Callable[[Bench, object], Awaitable[object]] | None = None
    # A ring request on a regular file may be complete by the time the
    # submitting thread looks for completions (it looks at once): then it is
    # settled there, in place or through a drain the loop thread asks for.
    # Only the ring's counter is certain.
    may_finish_at_submission: bool = False

    @property
    def id(self) -> str:
        return f"{self.op}-{self.road.value.replace(' ', '_')}"


CONTENT = bytes(range(256)) * (UNCACHED // 256)


def builtin_read(path: str, size: int, offset: int = 0) -> bytes:
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(size)


def file_bytes(path: str) -> bytes:
    return pathlib.Path(path).read_bytes()


def content_for(size: int) -> bytes:
    return CONTENT[: max(size, SMALL)]


async def read_row(bench: Bench, size: int, cached: bool) -> Acted:
    path = bench.path(content_for(size), cached)
    f = bench.open(path)
    check = equals(builtin_read(path, size))
    return await bench.issue(lambda: f.read(size)), check


async def read_at_row(bench: Bench, size: int, cached: bool) -> Acted:
    path = bench.path(content_for(size), cached)
    f = bench.open(path)
    check = equals(builtin_read(path, size, offset=100))
    return await bench.issue(lambda: f.read_at(100, size)), check


async def readinto_row(bench: Bench, size: int, cached: bool) -> Acted:
    path = bench.path(CONTENT[:size], cached)
    f = bench.open(path)
    target, builtin_target = bytearray(size), bytearray(size)
    with open(path, "rb") as g:
        count = g.readinto(builtin_target)
    issued = await bench.issue(lambda: f.readinto(target))
    return issued, filled(count, target, bytes(builtin_target))


async def pipe_read_row(bench: Bench, into: bool) -> Acted:
    read_end, write_end = bench.pipe()
    f = bench.open_fd(read_end, "rb")
    target = bytearray(5)
    issued = await bench.issue(lambda: f.readinto(target) if into else f.read(5))
    await asyncio.sleep(0.01)  # the read waits for the other end
    os.write(write_end, b"hello")
    return issued, filled(5, target, b"hello") if into else equals(b"hello")


def twin(bench: Bench, content: bytes) -> tuple[str, str]:
    """The file the operation changes and the one the built-in changes."""
    return bench.path(content), bench.path(content)


async def write_row(bench: Bench, size: int, mode: str) -> Acted:
    data = CONTENT[:size][::-1]
    ours, theirs = twin(bench, CONTENT[:SMALL])
    f = bench.open(ours, mode)
    with open(theirs, mode) as g:
        written = g.write(data)
    issued = await bench.issue(lambda: f.write(data))
    return issued, file_matches(written, ours, theirs)


async def write_at_row(bench: Bench, size: int) -> Acted:
    data = CONTENT[:size][::-1]
    ours, theirs = twin(bench, CONTENT[:SMALL])
    f = bench.open(ours, "r+b")
    fd = os.open(theirs, os.O_WRONLY)
    written = os.pwrite(fd, data, 10)
    os.close(fd)
    issued = await bench.issue(lambda: f.write_at(10, data))
    return issued, file_matches(written, ours, theirs)


async def pipe_write_row(bench: Bench) -> Acted:
    read_end, write_end = bench.pipe()
    os.set_blocking(write_end, False)
    queued = 0
    while True:  # no room left: the write meets EAGAIN and waits for room
        try:
            queued += os.write(write_end, bytes(65536))
        except BlockingIOError:
            break
    f = bench.open_fd(write_end, "wb")
    issued = await bench.issue(lambda: f.write(b"tail"))
    await asyncio.sleep(0.01)
    drained = b""
    while len(drained) < queued + 4:
        drained += os.read(read_end, 1 << 20)

    def check(result: object) -> None:
        assert (result, drained[queued:]) == (4, b"tail")

    return issued, check


async def seek_row(bench: Bench, whence: int) -> Acted:
    path = bench.path(CONTENT[:SMALL])
    f = bench.open(path)
    offset = 0 if whence == os.SEEK_END else 100
    with open(path, "rb") as g:
        check = equals(g.seek(offset, whence))
    return await bench.issue(lambda: f.seek(offset, whence)), check


async def tell_row(bench: Bench) -> Acted:
    f = bench.open(bench.path(CONTENT[:SMALL]))
    await f.seek(7)
    return await bench.issue(f.tell), equals(7)


async def truncate_row(bench: Bench) -> Acted:
    ours, theirs = twin(bench, CONTENT[:SMALL])
    f = bench.open(ours, "r+b")
    with open(theirs, "r+b") as g:
        g.truncate(100)  # the built-in gives the new size; quillmoss's future None
    issued = await bench.issue(lambda: f.truncate(100))
    return issued, file_matches(None, ours, theirs)


async def flush_row(bench: Bench) -> Acted:
    path = bench.path(b"")
    f = bench.open(path, "r+b")
    with open(path, "r+b") as g:
        g.write(CONTENT)
        g.flush()
        # Dirty pages: the fsync has to reach the disk, so it cannot finish
        # before the call returns.
        os.fsync(g.fileno())
        check = equals(None)  # what os.fsync gives
        g.seek(0)
        g.write(CONTENT[::-1])
    return await bench.issue(f.flush), check


async def close_row(bench: Bench, already_closed: bool) -> Acted:
    path = bench.path(CONTENT[:SMALL])
    f = bench.open(path)
    with open(path, "rb") as g:
        g.close()
        g.close()  # closing again is harmless, and gives None
    check = equals(None)
    if already_closed:
        await f.close()
    return await bench.issue(f.close), check


async def open_async_row(bench: Bench, missing: bool) -> Acted:
    path = str(bench.folder / "missing") if missing else bench.path(CONTENT[:SMALL])
    try:
        with open(path, "rb") as g:
            expected: object = g.read()
    except OSError as error:
        expected = (type(error), error.errno)
    return await bench.issue(lambda: quillmoss.open_async(path, "rb")), equals(expected)


async def opened_bytes(bench: Bench, result: object) -> object:
    """An opened file's bytes; an error's type and number."""
    if isinstance(result, OSError):
        return (type(result), result.errno)
    assert isinstance(result, AsyncFile), result
    bench.files.append(result)
    return await result.read(-1)


URING_STREAMS = pool_backend_only("on io_uring a pipe's transfer waits in the kernel (the ring)")
URING_SIZED_READS = pool_backend_only("on io_uring a sized read is served in place or by the ring")
URING_FLUSH = pool_backend_only("on io_uring a flush is always a ring request")

IF_NOWAIT = with_nowait_writes(everywhere)

ROWS = [
    Row("read", Road.IN_PLACE, lambda b: read_row(b, SMALL, cached=True)),
    # A pipe's read waits for the other end: in the kernel as a ring request
    # on io_uring, on the stream waiter's thread on the worker pool.
    Row("read", Road.RING, lambda b: pipe_read_row(b, into=False), uring_only),
    # A read to the end asks the file's size first, on a worker.
    Row("read", Road.POOL, lambda b: read_row(b, -1, cached=True)),
    Row("read", Road.STREAM, lambda b: pipe_read_row(b, into=False), URING_STREAMS),
    Row("read", Road.DOORBELL_CALL, lambda b: pipe_read_row(b, into=False)),
    Row("read_at", Road.IN_PLACE, lambda b: read_at_row(b, SMALL, cached=True)),
    Row(
        "read_at",
        Road.RING,
        lambda b: read_at_row(b, UNCACHED, cached=False),
        uring_only,
        may_finish_at_submission=True,
    ),
    Row("read_at", Road.POOL, lambda b: read_at_row(b, -1, cached=True)),
    Row("read_at", Road.DOORBELL_CALL, lambda b: read_at_row(b, -1, cached=True)),
    Row("readinto", Road.IN_PLACE, lambda b: readinto_row(b, SMALL, cached=True)),
    Row("readinto", Road.RING, lambda b: pipe_read_row(b, into=True), uring_only),
    Row("readinto", Road.POOL, lambda b: readinto_row(b, LARGE, cached=True), URING_SIZED_READS),
    Row("readinto", Road.STREAM, lambda b: pipe_read_row(b, into=True), URING_STREAMS),
    Row("readinto", Road.DOORBELL_CALL, lambda b: pipe_read_row(b, into=True)),
    Row("write", Road.IN_PLACE, lambda b: write_row(b, SMALL, "r+b"), IF_NOWAIT),
    # Into a full pipe: the write waits in the kernel for room.
    Row("write", Road.RING, pipe_write_row, uring_only),
    # An append asks the file's size first, on a worker, on both backends.
    Row("write", Road.POOL, lambda b: write_row(b, SMALL, "ab")),
    Row("write", Road.STREAM, pipe_write_row, URING_STREAMS),
    Row("write", Road.DOORBELL_CALL, lambda b: write_row(b, SMALL, "ab")),
    Row("write_at", Road.IN_PLACE, lambda b: write_at_row(b, SMALL), IF_NOWAIT),
    # Too large to be tried without blocking, on a file whose writes were
    # never tried so: a ring request.
    Row(
        "write_at",
        Road.RING,
        lambda b: write_at_row(b, LARGE),
        uring_only,
        may_finish_at_submission=True,
    ),
    # Refused without blocking: on io_uring it goes to a worker from then on.
    Row("write_at", Road.POOL, lambda b: write_at_row(b, SMALL), without_nowait_writes_on_uring),
    Row(
        "write_at",
        Road.DOORBELL_CALL,
        lambda b: write_at_row(b, SMALL),
        without_nowait_writes_on_uring,
    ),
    Row("seek", Road.IN_PLACE, lambda b: seek_row(b, os.SEEK_SET)),
    # To the end: the size comes from fstat, on a worker.
    Row("seek", Road.POOL, lambda b: seek_row(b, os.SEEK_END)),
    Row("seek", Road.DOORBELL_CALL, lambda b: seek_row(b, os.SEEK_END)),
    # A tell reads the position the handle keeps: settled at once (behind a
    # running step, with that step, on its road).
    Row("tell", Road.IN_PLACE, tell_row),
    Row("truncate", Road.POOL, truncate_row),
    Row("truncate", Road.DOORBELL_CALL, truncate_row),
    Row("flush", Road.RING, flush_row, uring_only, may_finish_at_submission=True),
    Row("flush", Road.POOL, flush_row, URING_FLUSH),
    Row("flush", Road.DOORBELL_CALL, flush_row),
    # A file already closed: its close is settled at once.
    Row("close", Road.IN_PLACE, lambda b: close_row(b, already_closed=True)),
    Row("close", Road.CLOSE_THREAD, lambda b: close_row(b, already_closed=False)),
    Row("close", Road.DOORBELL_CALL, lambda b: close_row(b, already_closed=False)),
    Row("open_async", Road.POOL, lambda b: open_async_row(b, missing=False), outcome=opened_bytes),
    Row(
        "open_async",
        Road.DOORBELL_CALL,
        lambda b: open_async_row(b, missing=False),
        outcome=opened_bytes,
    ),
    # An error takes the same road as a result.
    Row(
        "open_async_missing",
        Road.POOL,
        lambda b: open_async_row(b, missing=True),
        outcome=opened_bytes,
    ),
]


# ---------------------------------------------------------------- the check


def check_road(row: Row, seen: Seen) -> None:
    road = row.road
    if road is Road.IN_PLACE:
        assert seen.done_at_return, seen
    elif not row.may_finish_at_submission:
        assert not seen.done_at_return, seen
        if road in EVENTFD_ROADS:
            assert seen.drains >= 1, seen
    if road is Road.DOORBELL_CALL:
        assert seen.calls >= 1 and seen.drains == 0, seen
    # A doorbell call may follow any producer: the ring too.
    if BACKEND == "io_uring" and road is not Road.DOORBELL_CALL:
        through_ring = seen.ring_completions > 0
        assert through_ring == (road is Road.RING), seen


async def take(future: asyncio.Future[Any]) -> object:
    try:
        return await future
    except OSError as error:
        return error


def run_row(row: Row, loop_kind: str, folder: pathlib.Path, invariants: Watch) -> None:
    watches = row.road is not Road.DOORBELL_CALL

    async def scenario() -> None:
        loop = asyncio.get_running_loop()
        assert isinstance(loop, ObservingLoop)
        bench = Bench(folder, loop, row.road)
        try:
            attempts = IN_PLACE_ATTEMPTS if row.road is Road.IN_PLACE else 1
            for _ in range(attempts):
                issued, check = await row.act(bench)
                result = await take(issued.future)
                seen = bench.seen(issued)
                if row.outcome is not None:
                    result = await row.outcome(bench, result)
                check(result)
                if seen.done_at_return or row.road is not Road.IN_PLACE:
                    break
            check_road(row, seen)
        finally:
            await bench.close_all()

    factory = invariants.watch_loop(lambda: observing_loop(loop_kind, watches))
    with asyncio.Runner(loop_factory=factory) as runner:
        runner.run(invariants.settled(asyncio.wait_for(scenario(), 20)))


@pytest.mark.parametrize("row", ROWS, ids=[row.id for row in ROWS])
def test_result_road(row: Row, loop_kind: str, tmp_path: pathlib.Path, invariants: Watch) -> None:
    reason = row.skip_reason(Conditions(BACKEND, nowait_writes_supported(tmp_path)))
    if reason is not None:
        pytest.skip(f"no {row.road.value} road for {row.op} on {BACKEND}: {reason}")
    if row.road is Road.IN_PLACE and loop_kind == "asyncio" and SANITIZED:
        pytest.skip(
            "the sanitizers make the way from a drain to the next call longer than "
            "asyncio's 0.2 ms in-place window"
        )
    run_row(row, loop_kind, tmp_path, invariants)


# Page-cache misses in a row after which a file counts as cold (with room),
# and reads within which a cold file tries the page cache again (with room).
COLD_AFTER = 8
PROBE_SPAN = 48


def test_a_cold_file_warmed_up_again_is_read_in_place_again(
    loop_kind: str, tmp_path: pathlib.Path, invariants: Watch
) -> None:
    """A file whose reads keep missing the page cache stops trying it in
    place (the try would start the disk read on the loop thread); once its
    pages are cached again its reads are served in place again, not only
    now and then."""
    if loop_kind == "asyncio" and SANITIZED:
        pytest.skip(
            "the sanitizers make the way from a drain to the next call longer than "
            "asyncio's 0.2 ms in-place window"
        )

    async def scenario() -> None:
        loop = asyncio.get_running_loop()
        assert isinstance(loop, ObservingLoop)
        bench = Bench(tmp_path, loop, Road.IN_PLACE)
        content = content_for(UNCACHED)
        path = bench.path(content, cached=False)
        f = bench.open(path)
        spread = UNCACHED // COLD_AFTER
        try:
            for i in range(COLD_AFTER):
                assert (
                    await f.read_at(i * spread, SMALL) == content[i * spread : i * spread + SMALL]
                )
            builtin_read(path, UNCACHED)  # every page cached again
            window = bench.open(bench.path(content_for(LARGE)))
            in_place = []
            for i in range(PROBE_SPAN):
                offset = (i * 7 % (UNCACHED // SMALL)) * SMALL
                # A large read comes back through the loop, whose drain
                # opens a new in-place window.
                await window.read_at(0, LARGE)
                reading = f.read_at(offset, SMALL)
                in_place.append(reading.done())
                assert await reading == content[offset : offset + SMALL]
            assert True in in_place, "still not tried in place"
            after = in_place[in_place.index(True) + 1 :]
            assert after.count(True) * 2 >= len(after), in_place
        finally:
            await bench.close_all()

    factory = invariants.watch_loop(lambda: observing_loop(loop_kind, True))
    with asyncio.Runner(loop_factory=factory) as runner:
        runner.run(invariants.settled(asyncio.wait_for(scenario(), 20)))
