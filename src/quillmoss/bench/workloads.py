"""The measured side of the benchmark: one competitor in one process.

Run as ``python -m quillmoss.bench.workloads`` with a JSON job (see
``runner``) on stdin, or as its one argument when it is small; prints one
JSON object with a result per scenario. Every asynchronous competitor goes
through the same task structure (``inflight`` worker tasks pulling offsets
from one shared sequence, a 1 ms ticker beside them), so the only thing that
differs between them is the call that moves the bytes.

The ``ceiling`` is not a way to do file I/O in asyncio that anyone should
pick: it is the standard library called straight from one coroutine, back to
back, never yielding, until the measured window closes (the window reads
the clock itself, so it closes though no other task runs). Nothing a Python
program does on a loop moves bytes faster than that loop, so it is the
ceiling quillmoss's figures are held against; and since it never yields,
the ticker beside it is starved for the whole window, which its loop-lag
figures show as they are. A loop that yields after each call (``sleep(0)``)
would be a worse ceiling, slower than the plain calls it stands for, and
would flatter every ratio against it.

A competitor without an operation a scenario needs raises ``Absent``; the
scenario reports it as absent, not failed, and the others still run.

The file system scenarios (stat, scandir, copy, atomic rewrites) and the
line scenarios are a fixed amount of work instead, written as a program
would write it, and repeated until the measured duration is up; there too
the ceiling is the standard library's calls in one loop that never yields.
"""

import asyncio
import contextlib
import ctypes
import gc
import importlib
import itertools
import json
import math
import mmap
import os
import shutil
import sys
import tempfile
import time
from collections.abc import Awaitable, Callable, Coroutine, Sequence
from typing import TYPE_CHECKING, Any, ClassVar, Protocol, Self, TypeVar, cast

from quillmoss.bench.shapes import (
    Availability,
    ChildResult,
    Job,
    LagFigures,
    Measurement,
    MemoryFigures,
    Outcome,
    ProbeJob,
)

if TYPE_CHECKING:
    from aiofile import AIOFile
    from caio.asyncio_base import AsyncioContextBase

    import quillmoss

perf_counter = time.perf_counter

# Competitors measured by this module (fio runs as its own program).
CAIO_CONTEXTS = {
    "aiofile-uring": "caio.linux_uring_asyncio",
    "aiofile-linuxaio": "caio.linux_aio_asyncio",
    "aiofile-thread": "caio.thread_aio_asyncio",
}
COMPETITORS = (
    "quillmoss",
    "quillmoss-uvloop",
    "ceiling",
    "aiofiles",
    *CAIO_CONTEXTS,
    "anyio",
    "to_thread",
)

TICK = 0.001


def percentile(values: Sequence[float], q: float) -> float | None:
    """Nearest-rank percentile of an unsorted list (None when empty): the
    smallest value with at least q% of the values at or below it."""
    if not values:
        return None
    ordered = sorted(values)
    # q * n first: q / 100 is inexact, and the rank must not drift past a
    # whole number (the 99th of 100 values is the 99th, not the largest).
    rank = math.ceil(q * len(ordered) / 100)
    return ordered[min(len(ordered), max(1, rank)) - 1]


def lag_summary(lateness: Sequence[float]) -> LagFigures:
    """The ticker's lateness (seconds, unsorted) as p50, p99 and max in ms."""

    def ms(seconds: float | None) -> float | None:
        return None if seconds is None else seconds * 1e3

    return {
        "lag_p50_ms": ms(percentile(lateness, 50)),
        "lag_p99_ms": ms(percentile(lateness, 99)),
        "lag_max_ms": ms(max(lateness)) if lateness else None,
        "lag_samples": len(lateness),
    }


class Absent(Exception):
    """The competitor has no way to express the operation a scenario needs."""


def rss_bytes() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


class Window:
    """The measured window, fixed in time before the workers start. Workers
    and the ticker read the clock themselves: the window opens and closes
    even when the loop never gets to run another task (a library whose
    futures are already done when returned never lets it)."""

    __slots__ = ("closes", "latencies", "lateness", "nbytes", "opens", "ops", "stopped")

    def __init__(self, opens: float, closes: float) -> None:
        self.opens = opens
        self.closes = closes
        self.stopped = False
        self.ops = 0
        self.nbytes = 0
        self.latencies: list[float] = []
        self.lateness: list[float] = []

    def done(self, started: float, nbytes: int) -> None:
        now = perf_counter()
        if now >= self.closes:
            self.stopped = True
        elif now >= self.opens:
            self.latencies.append(now - started)
            self.ops += 1
            self.nbytes += nbytes


# A worker task: runs on the window until it stops.
Worker = Callable[[Window], Coroutine[Any, Any, None]]


async def ticker(window: Window) -> None:
    """Sleeps 1 ms over and over and records how late each wake-up is; every
    tick whose lateness overlaps the window counts, however late it comes."""
    sleep = asyncio.sleep
    while True:
        started = perf_counter()
        await sleep(TICK)
        woke = perf_counter()
        due = started + TICK
        if woke >= window.opens and due <= window.closes:
            window.lateness.append(woke - due)
        if woke >= window.closes:
            return


async def measure(workers: Sequence[Worker], warmup: float, duration: float) -> Measurement:
    """Runs the worker coroutines and a ticker; what completes between
    `warmup` and `warmup + duration` from now is counted."""
    opens = perf_counter() + warmup
    window = Window(opens, opens + duration)
    # The ticker first, so it is waiting before any worker can hog the loop.
    tasks = [asyncio.ensure_future(ticker(window))]
    tasks += [asyncio.ensure_future(make(window)) for make in workers]
    try:
        await asyncio.gather(*tasks)
    except BaseException:
        # A worker failed: stop the rest before the file is closed under them.
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        raise
    return {
        "ops": window.ops,
        "bytes": window.nbytes,
        "elapsed_s": duration,
        "ops_per_s": window.ops / duration,
        "mb_per_s": window.nbytes / duration / 1e6,
        "p50_us": _us(percentile(window.latencies, 50)),
        "p99_us": _us(percentile(window.latencies, 99)),
        **lag_summary(window.lateness),
    }


def _us(seconds: float | None) -> float | None:
    return None if seconds is None else seconds * 1e6


# ---------------------------------------------------------------------------
# How each competitor opens a file and moves bytes. A handle gives each worker
# its callables: read, write, write then make durable (flusher), write then
# cut the file to `size` (truncater); each takes (offset, data or size) and
# gives what read or write gave. A blocking competitor's callables return the
# result itself, the others return an awaitable. Every competitor here has
# all four; one that lacks an operation raises Absent from the method.

Reader = Callable[[int, int], bytes | Awaitable[bytes]]
Writer = Callable[[int, bytes], int | Awaitable[int]]
# Opens, reads whole and closes one file.
Slurp = Callable[[str], bytes | Awaitable[bytes]]


class Handle(Protocol):
    blocking: ClassVar[bool]

    @classmethod
    async def open(cls, path: str, mode: str, workers: int) -> Self: ...

    def reader(self, worker: int) -> Reader: ...

    def writer(self, worker: int) -> Writer: ...

    def flusher(self, worker: int) -> Writer: ...

    def truncater(self, worker: int, size: int) -> Writer: ...

    async def close(self) -> None: ...


class QuillmossHandle:
    blocking: ClassVar[bool] = False

    def __init__(self, file: "quillmoss.AsyncFile") -> None:
        self.file = file

    @classmethod
    async def open(cls, path: str, mode: str, workers: int) -> Self:
        import quillmoss

        return cls(await quillmoss.open_async(path, mode))

    def reader(self, worker: int) -> Reader:
        return self.file.read_at

    def writer(self, worker: int) -> Writer:
        return self.file.write_at

    def flusher(self, worker: int) -> Writer:
        write_at, flush = self.file.write_at, self.file.flush

        async def write_flush(offset: int, data: bytes) -> int:
            written = await write_at(offset, data)
            await flush()
            return written

        return write_flush

    def truncater(self, worker: int, size: int) -> Writer:
        write_at, truncate = self.file.write_at, self.file.truncate

        async def write_truncate(offset: int, data: bytes) -> int:
            written = await write_at(offset, data)
            await truncate(size)
            return written

        return write_truncate

    async def close(self) -> None:
        await self.file.close()


class CeilingHandle:
    blocking: ClassVar[bool] = True

    def __init__(self, fd: int) -> None:
        self.fd = fd

    @classmethod
    async def open(cls, path: str, mode: str, workers: int) -> Self:
        return cls(os.open(path, os.O_RDWR if "+" in mode else os.O_RDONLY))

    def reader(self, worker: int) -> Reader:
        fd, pread = self.fd, os.pread
        return lambda offset, size: pread(fd, size, offset)

    def writer(self, worker: int) -> Writer:
        fd, pwrite = self.fd, os.pwrite
        return lambda offset, data: pwrite(fd, data, offset)

    def flusher(self, worker: int) -> Writer:
        fd, pwrite, fsync = self.fd, os.pwrite, os.fsync

        def write_flush(offset: int, data: bytes) -> int:
            written = pwrite(fd, data, offset)
            fsync(fd)
            return written

        return write_flush

    def truncater(self, worker: int, size: int) -> Writer:
        fd, pwrite, ftruncate = self.fd, os.pwrite, os.ftruncate

        def write_truncate(offset: int, data: bytes) -> int:
            written = pwrite(fd, data, offset)
            ftruncate(fd, size)
            return written

        return write_truncate

    async def close(self) -> None:
        os.close(self.fd)


class AiofilesHandle:
    """aiofiles has no positional calls: each worker gets its own file object
    and seeks before it reads or writes, as aiofiles programs do."""

    blocking: ClassVar[bool] = False

    # aiofiles ships no types: its file objects are Any here.
    def __init__(self, files: list[Any]) -> None:
        self.files = files

    @classmethod
    async def open(cls, path: str, mode: str, workers: int) -> Self:
        import aiofiles

        return cls([await aiofiles.open(path, mode) for _ in range(workers)])

    def reader(self, worker: int) -> Reader:
        file = self.files[worker]

        async def read_at(offset: int, size: int) -> bytes:
            await file.seek(offset)
            data: bytes = await file.read(size)
            return data

        return read_at

    def writer(self, worker: int) -> Writer:
        file = self.files[worker]

        async def write_at(offset: int, data: bytes) -> int:
            await file.seek(offset)
            written: int = await file.write(data)
            return written

        return write_at

    def flusher(self, worker: int) -> Writer:
        """aiofiles has no fsync: its flush empties Python's buffer, and an
        aiofiles program fsyncs the descriptor with aiofiles.os.wrap, on the
        same default executor that runs the file's own calls."""
        import aiofiles.os

        file = self.files[worker]
        fsync = aiofiles.os.wrap(os.fsync)

        async def write_flush(offset: int, data: bytes) -> int:
            await file.seek(offset)
            written: int = await file.write(data)
            await file.flush()
            await fsync(file.fileno())
            return written

        return write_flush

    def truncater(self, worker: int, size: int) -> Writer:
        file = self.files[worker]

        async def write_truncate(offset: int, data: bytes) -> int:
            await file.seek(offset)
            written: int = await file.write(data)
            await file.truncate(size)
            return written

        return write_truncate

    async def close(self) -> None:
        for file in self.files:
            await file.close()


class AiofileHandle:
    blocking: ClassVar[bool] = False
    # Set per process to the caio context in use.
    context: ClassVar["AsyncioContextBase | None"] = None

    def __init__(self, file: "AIOFile") -> None:
        self.file = file

    @classmethod
    async def open(cls, path: str, mode: str, workers: int) -> Self:
        from aiofile import AIOFile

        file = AIOFile(path, mode, context=cls.context)
        await file.open()
        return cls(file)

    def reader(self, worker: int) -> Reader:
        read = self.file.read
        # Opened in binary mode, so read gives bytes (AIOFile.read is typed
        # for text mode too).
        return cast(Reader, lambda offset, size: read(size, offset))

    def writer(self, worker: int) -> Writer:
        write = self.file.write
        return lambda offset, data: write(data, offset)

    def flusher(self, worker: int) -> Writer:
        """fsync goes through the caio context, like reads and writes."""
        write, fsync = self.file.write, self.file.fsync

        async def write_flush(offset: int, data: bytes) -> int:
            written = await write(data, offset)
            await fsync()
            return written

        return write_flush

    def truncater(self, worker: int, size: int) -> Writer:
        """aiofile runs ftruncate on the loop's default executor."""
        write, truncate = self.file.write, self.file.truncate

        async def write_truncate(offset: int, data: bytes) -> int:
            written = await write(data, offset)
            await truncate(size)
            return written

        return write_truncate

    async def close(self) -> None:
        await self.file.close()


# Open, read whole, close: one small file.


async def quillmoss_slurp(path: str) -> bytes:
    """The library's call for a whole small file: open, read and close in
    one hand-off."""
    import quillmoss

    return await quillmoss.read_bytes(path)


def ceiling_slurp(path: str) -> bytes:
    with open(path, "rb") as file:
        return file.read()


async def aiofiles_slurp(path: str) -> bytes:
    import aiofiles

    async with aiofiles.open(path, "rb") as file:
        data: bytes = await file.read()
        return data


async def aiofile_slurp(path: str) -> bytes:
    from aiofile import AIOFile

    file = AIOFile(path, "rb", context=AiofileHandle.context)
    await file.open()
    try:
        # Binary mode: bytes (AIOFile.read is typed for text mode too).
        return cast(bytes, await file.read())
    finally:
        await file.close()


HANDLES: dict[str, tuple[type[Handle], Slurp]] = {
    "quillmoss": (QuillmossHandle, quillmoss_slurp),
    "quillmoss-uvloop": (QuillmossHandle, quillmoss_slurp),
    "ceiling": (CeilingHandle, ceiling_slurp),
    "aiofiles": (AiofilesHandle, aiofiles_slurp),
    **{name: (AiofileHandle, aiofile_slurp) for name in CAIO_CONTEXTS},
}


# Peers measured in the file system scenarios only.
FS_ONLY = ("anyio", "to_thread")


def _handles(name: str) -> tuple[type[Handle], Slurp]:
    try:
        return HANDLES[name]
    except KeyError:
        raise Absent(f"{name} is measured in the file system scenarios only") from None


# ---------------------------------------------------------------------------
# Scenarios. Offsets come from one shared sequence, so every competitor walks
# the same blocks in the same order.


def _offsets(job: Job, span: int, block: int) -> tuple[list[int], int]:
    import random

    rng = random.Random(job["seed"])
    count = 1 << 16
    blocks = max(1, span // block)
    return [rng.randrange(blocks) * block for _ in range(count)], count - 1


_Argument = TypeVar("_Argument")
_Result = TypeVar("_Result")

# Makes worker `index` of a handle: (handle, index, blocking).
MakeWorker = Callable[[Handle, int, bool], Worker]

# The worker loops below branch on `blocking` rather than on the type of what
# a call gave, which keeps the measured loop down to the call itself; a type
# cannot follow a flag, hence their two ignores each.


def _transfer_worker(
    call: Callable[[int, _Argument], _Result | Awaitable[_Result]],
    next_offset: Callable[[], int],
    argument: _Argument,
    amount: Callable[[_Result], int],
    blocking: bool,
) -> Worker:
    """One worker task: call(offset, argument) over and over; `amount` turns
    the call's result into the bytes it moved. A blocking call (the ceiling)
    never yields: the loop runs nothing else until the window closes."""

    async def run(window: Window) -> None:
        while not window.stopped:
            offset = next_offset()
            started = perf_counter()
            if blocking:
                moved = amount(call(offset, argument))  # type: ignore[arg-type]  # the result itself
            else:
                moved = amount(await call(offset, argument))  # type: ignore[misc]  # an awaitable
            window.done(started, moved)

    return run


def _read_worker(
    handle: Handle, worker: int, next_offset: Callable[[], int], size: int, blocking: bool
) -> Worker:
    return _transfer_worker(handle.reader(worker), next_offset, size, len, blocking)


def _write_worker(
    handle: Handle, worker: int, next_offset: Callable[[], int], block: bytes, blocking: bool
) -> Worker:
    return _transfer_worker(handle.writer(worker), next_offset, block, int, blocking)


def _slurp_worker(slurp: Slurp, next_path: Callable[[], str], blocking: bool) -> Worker:
    async def run(window: Window) -> None:
        while not window.stopped:
            path = next_path()
            started = perf_counter()
            if blocking:
                data = slurp(path)
            else:
                data = await slurp(path)  # type: ignore[misc]  # an awaitable of the bytes
            window.done(started, len(data))  # type: ignore[arg-type]  # bytes either way

    return run


def workers_for(blocking: bool, inflight: int) -> int:
    """How many worker tasks a competitor runs: the ceiling runs one, since a
    second task of a loop that never yields would never get to run."""
    return 1 if blocking else inflight


async def _measure_on(
    name: str, job: Job, path: str, mode: str, inflight: int, make_worker: MakeWorker
) -> Measurement:
    """Opens `path` with the competitor's handle and measures `inflight`
    workers made by make_worker(handle, index, blocking) (one for the
    ceiling)."""
    handle_type, _ = _handles(name)
    count = workers_for(handle_type.blocking, inflight)
    handle = await handle_type.open(path, mode, count)
    try:
        workers = [make_worker(handle, w, handle_type.blocking) for w in range(count)]
        return await measure(workers, job["warmup"], job["duration"])
    finally:
        await handle.close()


def _random_offsets(job: Job) -> Callable[[], int]:
    offsets, mask = _offsets(job, job["file_size"], job["block_size"])
    counter = itertools.count()
    return lambda: offsets[next(counter) & mask]


async def random_read(name: str, job: Job) -> Measurement:
    next_offset = _random_offsets(job)
    return await _measure_on(
        name,
        job,
        job["read_file"],
        "rb",
        job["inflight"],
        lambda handle, w, blocking: _read_worker(
            handle, w, next_offset, job["block_size"], blocking
        ),
    )


async def batch_read(name: str, job: Job) -> Measurement:
    """random-read's offsets asked `inflight` at a time through read_many,
    two batches in flight; every read of a batch counts as one operation,
    timed from the batch's start. The ceiling reads the same offsets one
    call after another, as in random-read."""
    if name == "ceiling":
        return await random_read(name, job)
    if not name.startswith("quillmoss"):
        raise Absent(f"{name} has no batched reads")
    next_offset = _random_offsets(job)
    block, batch = job["block_size"], job["inflight"]

    def batch_worker(handle: Handle, worker: int, blocking: bool) -> Worker:
        read_many = cast(QuillmossHandle, handle).file.read_many

        async def run(window: Window) -> None:
            while not window.stopped:
                requests = [(next_offset(), block) for _ in range(batch)]
                started = perf_counter()
                for data in await read_many(requests):
                    if isinstance(data, BaseException):
                        raise data
                    window.done(started, len(data))

        return run

    return await _measure_on(name, job, job["read_file"], "rb", 2, batch_worker)


async def sequential_read(name: str, job: Job) -> Measurement:
    chunk, span = job["chunk_size"], job["seq_size"]
    chunks = max(1, span // chunk)
    counter = itertools.count()
    next_offset = lambda: (next(counter) % chunks) * chunk  # noqa: E731
    return await _measure_on(
        name,
        job,
        job["seq_file"],
        "rb",
        job["seq_inflight"],
        lambda handle, w, blocking: _read_worker(handle, w, next_offset, chunk, blocking),
    )


async def random_write(name: str, job: Job) -> Measurement:
    next_offset = _random_offsets(job)
    block = _block(job["block_size"])
    return await _measure_on(
        name,
        job,
        job["write_file"],
        "r+b",
        job["inflight"],
        lambda handle, w, blocking: _write_worker(handle, w, next_offset, block, blocking),
    )


async def small_files(name: str, job: Job) -> Measurement:
    handle_type, slurp = _handles(name)
    paths = job["small_files"]
    counter = itertools.count()
    count = len(paths)
    next_path = lambda: paths[next(counter) % count]  # noqa: E731
    tasks = workers_for(handle_type.blocking, job["inflight"])
    workers = [_slurp_worker(slurp, next_path, handle_type.blocking) for _ in range(tasks)]
    return await measure(workers, job["warmup"], job["duration"])


def _block(size: int) -> bytes:
    return bytes(range(256)) * (size // 256) + b"q" * (size % 256)


async def flush_heavy(name: str, job: Job) -> Measurement:
    """Each worker rewrites its own block of one file and makes it durable,
    over and over: the fsync is what an event loop must never wait for."""
    block = _block(job["block_size"])
    step = job["block_size"]
    return await _measure_on(
        name,
        job,
        job["flush_file"],
        "r+b",
        job["meta_inflight"],
        lambda handle, w, blocking: _transfer_worker(
            handle.flusher(w), _fixed_offset(w * step), block, int, blocking
        ),
    )


def _fixed_offset(offset: int) -> Callable[[], int]:
    return lambda: offset


async def truncate_heavy(name: str, job: Job) -> Measurement:
    """Writes a block somewhere in the upper half of a sparse file, then cuts
    the file back to its lower half, over and over: every cut frees what the
    workers wrote since the last one."""
    half = job["sparse_size"] // 2
    offsets, mask = _offsets(job, half, job["block_size"])
    counter = itertools.count()
    next_offset = lambda: half + offsets[next(counter) & mask]  # noqa: E731
    block = _block(job["block_size"])
    return await _measure_on(
        name,
        job,
        job["sparse_file"],
        "r+b",
        job["meta_inflight"],
        lambda handle, w, blocking: _transfer_worker(
            handle.truncater(w, half), next_offset, block, int, blocking
        ),
    )


async def cold_random_read(name: str, job: Job) -> Measurement:
    """random-read of a file whose pages were just dropped from the page
    cache, so the reads go to the disk; the file is large enough that the
    round reads only a small part of it, and stays mostly cold."""
    path, size = job["cold_file"], job["cold_size"]
    drop_cached_pages(path, size)
    offsets, mask = _offsets(job, size, job["block_size"])
    counter = itertools.count()
    next_offset = lambda: offsets[next(counter) & mask]  # noqa: E731
    return await _measure_on(
        name,
        job,
        path,
        "rb",
        job["inflight"],
        lambda handle, w, blocking: _read_worker(
            handle, w, next_offset, job["block_size"], blocking
        ),
    )


# More of the file cached than this after a drop means the file system kept
# the pages (tmpfs has nowhere else to keep them).
COLD_CACHED_LIMIT = 0.1


def drop_cached_pages(path: str, size: int) -> None:
    """Writes back and then drops `path`'s pages from the page cache, and
    checks that they went."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        cached = cached_fraction(fd, size)
    finally:
        os.close(fd)
    if cached > COLD_CACHED_LIMIT:
        raise RuntimeError(
            f"{path}: {cached:.0%} of its pages still cached after POSIX_FADV_DONTNEED; "
            "this file system keeps its pages in memory (tmpfs?), so its reads cannot "
            "be cold: put --dir on a disk"
        )


def cached_fraction(fd: int, size: int) -> float:
    """The fraction of the first `size` bytes' pages the page cache holds,
    from mincore() on a mapping of the file. Reading to find out would not
    do: a read that misses, even with RWF_NOWAIT, starts read-ahead and so
    warms what it asks about."""
    if size <= 0:
        return 0.0
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [
        ctypes.c_void_p,
        ctypes.c_size_t,
        ctypes.c_int,
        ctypes.c_int,
        ctypes.c_int,
        ctypes.c_long,
    ]
    libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
    libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    address = libc.mmap(None, size, mmap.PROT_READ, mmap.MAP_SHARED, fd, 0)
    if address is None or address == ctypes.c_void_p(-1).value:
        errno = ctypes.get_errno()
        raise OSError(errno, f"mmap for mincore: {os.strerror(errno)}")
    try:
        pages = (size + mmap.PAGESIZE - 1) // mmap.PAGESIZE
        residency = (ctypes.c_ubyte * pages)()
        if libc.mincore(address, size, residency) != 0:
            errno = ctypes.get_errno()
            raise OSError(errno, f"mincore: {os.strerror(errno)}")
        # Only the lowest bit of each byte is defined: the page is resident.
        return sum(byte & 1 for byte in bytes(residency)) / pages
    finally:
        libc.munmap(address, size)


# ---------------------------------------------------------------------------
# File system scenarios: each competitor's calls on paths. A peer without a
# call raises Absent; the ceiling has its own plain-loop passes.


def entry_name(index: int) -> str:
    """The name of entry `index` in the stat and scandir directories."""
    return f"{index:06d}"


def is_dir_entry(index: int) -> bool:
    """Every eighth scandir entry is a directory, so is_dir() answers both ways."""
    return index % 8 == 0


class FsCalls(Protocol):
    """One asynchronous competitor's way to make each call, as its users
    write it. scan reads the name and is_dir() of every entry, up to `most`,
    and gives (entries, directories, total length of the names)."""

    def stat(self, path: str) -> Awaitable[object]: ...

    def scan(self, path: str, most: int) -> Awaitable[tuple[int, int, int]]: ...

    def copy(self, source: str, target: str) -> Awaitable[object]: ...

    def rewrite(self, path: str, data: bytes) -> Awaitable[None]: ...


class QuillmossFs:
    def __init__(self) -> None:
        import quillmoss
        import quillmoss.os
        import quillmoss.shutil

        self.stat = quillmoss.os.stat
        self.copy = quillmoss.shutil.copyfile
        self._scandir = quillmoss.os.scandir
        self._path = quillmoss.Path

    async def scan(self, path: str, most: int) -> tuple[int, int, int]:
        entries = dirs = names = 0
        async with self._scandir(path) as listing:
            async for entry in listing:
                names += len(entry.name)
                dirs += entry.is_dir()
                entries += 1
                if entries == most:
                    break
        return entries, dirs, names

    async def rewrite(self, path: str, data: bytes) -> None:
        await self._path(path).write_bytes(data, atomic=True)


class _TempNames:
    """Names for the temporary file of an atomic rewrite, beside the target,
    for peers that have no atomic write of their own."""

    def __init__(self) -> None:
        self._counter = itertools.count()

    def beside(self, path: str) -> str:
        head, tail = os.path.split(path)
        return os.path.join(head, f".{tail}.{os.getpid()}.{next(self._counter)}.tmp")


class AiofilesFs(_TempNames):
    """aiofiles.os: each call on the loop's default executor. Its scandir is
    os.scandir's iterator, so the entries are read on the loop; it has no
    copy."""

    def __init__(self) -> None:
        super().__init__()
        import aiofiles
        import aiofiles.os

        self._open = aiofiles.open
        self._os = aiofiles.os
        self.stat = aiofiles.os.stat

    async def scan(self, path: str, most: int) -> tuple[int, int, int]:
        entries = dirs = names = 0
        with await self._os.scandir(path) as listing:
            for entry in listing:
                names += len(entry.name)
                dirs += entry.is_dir()
                entries += 1
                if entries == most:
                    break
        return entries, dirs, names

    def copy(self, source: str, target: str) -> Awaitable[object]:
        raise Absent("aiofiles has no copy")

    async def rewrite(self, path: str, data: bytes) -> None:
        temporary = self.beside(path)
        async with self._open(temporary, "xb") as file:
            await file.write(data)
        await self._os.replace(temporary, path)


class AnyioFs(_TempNames):
    """anyio.Path, each call on anyio's worker threads: iterdir takes a
    thread hop per entry and is_dir() another; it has no copy."""

    def __init__(self) -> None:
        super().__init__()
        import anyio

        self._path = anyio.Path

    def stat(self, path: str) -> Awaitable[os.stat_result]:
        return self._path(path).stat()

    async def scan(self, path: str, most: int) -> tuple[int, int, int]:
        entries = dirs = names = 0
        async for child in self._path(path).iterdir():
            names += len(child.name)
            dirs += await child.is_dir()
            entries += 1
            if entries == most:
                break
        return entries, dirs, names

    def copy(self, source: str, target: str) -> Awaitable[object]:
        raise Absent("anyio has no copy")

    async def rewrite(self, path: str, data: bytes) -> None:
        temporary = self._path(self.beside(path))
        await temporary.write_bytes(data)
        await temporary.rename(path)


class ToThreadFs:
    """asyncio.to_thread around each of the ceiling's calls."""

    def stat(self, path: str) -> Awaitable[os.stat_result]:
        return asyncio.to_thread(os.stat, path)

    async def scan(self, path: str, most: int) -> tuple[int, int, int]:
        # The listing is read in the thread and walked on the loop, as
        # is_dir() answers from what the listing read.
        listing = await asyncio.to_thread(_list_entries, path, most)
        dirs = names = 0
        for entry in listing:
            names += len(entry.name)
            dirs += entry.is_dir()
        return len(listing), dirs, names

    def copy(self, source: str, target: str) -> Awaitable[object]:
        return asyncio.to_thread(shutil.copyfile, source, target)

    def rewrite(self, path: str, data: bytes) -> Awaitable[None]:
        return asyncio.to_thread(blocking_rewrite, path, data)


def _list_entries(path: str, most: int) -> list[os.DirEntry[str]]:
    with os.scandir(path) as listing:
        return list(itertools.islice(listing, most))


def blocking_scan(path: str, most: int) -> tuple[int, int, int]:
    entries = dirs = names = 0
    with os.scandir(path) as listing:
        for entry in listing:
            names += len(entry.name)
            dirs += entry.is_dir()
            entries += 1
            if entries == most:
                break
    return entries, dirs, names


def blocking_rewrite(path: str, data: bytes) -> None:
    """An atomic rewrite with the standard library: a temporary file in the
    same directory, renamed over the target."""
    head, tail = os.path.split(path)
    fd, temporary = tempfile.mkstemp(dir=head, prefix=f".{tail}.")
    try:
        with open(fd, "wb") as file:
            file.write(data)
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


class CeilingFs:
    """The standard library's calls as coroutines that never suspend:
    awaiting one runs the call on the loop, as a plain call would. (Its stat
    is not gathered: stat-gather calls os.stat in a plain loop.)"""

    async def stat(self, path: str) -> os.stat_result:
        return os.stat(path)

    async def scan(self, path: str, most: int) -> tuple[int, int, int]:
        return blocking_scan(path, most)

    async def copy(self, source: str, target: str) -> object:
        return shutil.copyfile(source, target)

    async def rewrite(self, path: str, data: bytes) -> None:
        blocking_rewrite(path, data)


FS_CALLS: dict[str, Callable[[], FsCalls]] = {
    "ceiling": CeilingFs,
    "quillmoss": QuillmossFs,
    "quillmoss-uvloop": QuillmossFs,
    "aiofiles": AiofilesFs,
    "anyio": AnyioFs,
    "to_thread": ToThreadFs,
}


def _fs_calls(name: str) -> FsCalls:
    try:
        make = FS_CALLS[name]
    except KeyError:
        raise Absent(f"{name} has calls on open files only") from None
    return make()


# A pass: the scenario's work once, recorded on the window.
Pass = Callable[[Window], Coroutine[Any, Any, None]]


async def measure_passes(one_pass: Pass, duration: float) -> Measurement:
    """Repeats `one_pass` until `duration` is up (at least once), with the
    ticker beside it; the window is the passes' own span. A pass that never
    yields holds the ticker off for all of it, which is what it does to a
    program's loop."""
    window = Window(0.0, math.inf)
    tick = asyncio.ensure_future(ticker(window))
    # Let the ticker start waiting before the first pass can hold the loop.
    await asyncio.sleep(0)
    opens = window.opens = perf_counter()
    try:
        while True:
            await one_pass(window)
            if perf_counter() - opens >= duration:
                break
    except BaseException:
        tick.cancel()
        await asyncio.gather(tick, return_exceptions=True)
        raise
    closes = window.closes = perf_counter()
    await tick
    elapsed = closes - opens
    return {
        "ops": window.ops,
        "bytes": window.nbytes,
        "elapsed_s": elapsed,
        "ops_per_s": window.ops / elapsed,
        "mb_per_s": window.nbytes / elapsed / 1e6,
        "p50_us": _us(percentile(window.latencies, 50)),
        "p99_us": _us(percentile(window.latencies, 99)),
        **lag_summary(window.lateness),
    }


async def stat_gather(name: str, job: Job) -> Measurement:
    """stat of every file, `inflight` gathered at a time (the ceiling: one
    after another); the latency is a gathered batch's. The
    first few batches warm up, unmeasured."""
    directory, count, batch = job["stat_dir"], job["stat_files"], job["inflight"]
    paths = [os.path.join(directory, entry_name(i)) for i in range(count)]
    batches = [paths[i : i + batch] for i in range(0, count, batch)]

    if name == "ceiling":
        stat = os.stat

        async def run(chunk: list[str]) -> None:
            for path in chunk:
                stat(path)

    else:
        awaited_stat = _fs_calls(name).stat
        gather = asyncio.gather

        async def run(chunk: list[str]) -> None:
            await gather(*[awaited_stat(path) for path in chunk])

    async def one_pass(window: Window) -> None:
        for chunk in batches:
            started = perf_counter()
            await run(chunk)
            window.latencies.append(perf_counter() - started)
        window.ops += count

    for chunk in batches[:4]:
        await run(chunk)
    return await measure_passes(one_pass, job["duration"])


async def scandir(name: str, job: Job) -> Measurement:
    """The name and is_dir() of every entry of one directory; the latency is
    a whole listing's. A listing cut short after 256 entries warms up."""
    directory, count = job["scandir_dir"], job["scandir_entries"]
    expected_dirs = sum(1 for i in range(count) if is_dir_entry(i))
    scan = _fs_calls(name).scan

    async def one_pass(window: Window) -> None:
        started = perf_counter()
        entries, dirs, _ = await scan(directory, count)
        window.latencies.append(perf_counter() - started)
        if (entries, dirs) != (count, expected_dirs):
            raise RuntimeError(
                f"listed {entries} entries ({dirs} directories), "
                f"made {count} ({expected_dirs} directories)"
            )
        window.ops += entries

    await scan(directory, 256)
    return await measure_passes(one_pass, job["duration"])


async def copy(name: str, job: Job) -> Measurement:
    """A whole file copied to a new file, page cache to page cache; every
    pass writes a new target, which the parent removes afterwards. A copy
    of a small file warms up."""
    source, size = job["copy_source"], job["copy_size"]
    targets = (f"{job['copy_target']}.{k}" for k in itertools.count())
    copied: list[str] = []
    copy_file = _fs_calls(name).copy

    async def one_pass(window: Window) -> None:
        target = next(targets)
        started = perf_counter()
        await copy_file(source, target)
        window.latencies.append(perf_counter() - started)
        window.ops += 1
        window.nbytes += size
        copied.append(target)

    await copy_file(job["probe_file"], next(targets))
    measured = await measure_passes(one_pass, job["duration"])
    for target in copied:
        got = os.stat(target).st_size
        if got != size:
            raise RuntimeError(f"{target}: {got} bytes copied, expected {size}")
    return measured


async def atomic_rewrite(name: str, job: Job) -> Measurement:
    """`rewrites` atomic whole-file rewrites of one small file, one after
    another; the latency is a rewrite's. Two rewrites warm up."""
    path, count, size = job["rewrite_file"], job["rewrites"], job["small_file_size"]
    contents = [bytes([k]) * size for k in b"ab"]
    rewrite = _fs_calls(name).rewrite

    async def one_pass(window: Window) -> None:
        for i in range(count):
            started = perf_counter()
            await rewrite(path, contents[i & 1])
            window.latencies.append(perf_counter() - started)
        window.ops += count
        window.nbytes += count * size

    for data in contents:
        await rewrite(path, data)
    measured = await measure_passes(one_pass, job["duration"])
    _check_holds(path, contents[(count - 1) & 1])
    return measured


def _check_holds(path: str, data: bytes) -> None:
    with open(path, "rb") as file:
        if file.read() != data:
            raise RuntimeError(f"{path} does not hold the last content written")


# ---------------------------------------------------------------------------
# Line scenarios: every line of a text file, as a program iterates it. A
# counter gives (lines, their total length in characters or bytes).

CountLines = Callable[[str, bool], Awaitable[tuple[int, int]]]


def _line_mode(binary: bool) -> tuple[str, str | None]:
    return ("rb", None) if binary else ("r", "utf-8")


async def quillmoss_lines(path: str, binary: bool) -> tuple[int, int]:
    import quillmoss

    mode, encoding = _line_mode(binary)
    lines = length = 0
    async with quillmoss.open(path, mode, encoding=encoding) as file:
        async for line in file:
            lines += 1
            length += len(line)
    return lines, length


async def ceiling_lines(path: str, binary: bool) -> tuple[int, int]:
    """The built-in file's iterator, on the loop: it never suspends."""
    mode, encoding = _line_mode(binary)
    lines = length = 0
    # Blocking the loop is what the ceiling is for.
    with open(path, mode, encoding=encoding) as file:  # noqa: ASYNC230
        for line in file:
            lines += 1
            length += len(line)
    return lines, length


async def aiofiles_lines(path: str, binary: bool) -> tuple[int, int]:
    """A thread hop per line: aiofiles runs each readline on the executor."""
    import aiofiles

    mode, encoding = _line_mode(binary)
    lines = length = 0
    async with aiofiles.open(path, mode, encoding=encoding) as file:
        async for line in file:
            lines += 1
            length += len(line)
    return lines, length


async def aiofile_lines(path: str, binary: bool) -> tuple[int, int]:
    """aiofile's async_open wrapper, whose iterator reads chunks through the
    caio context and splits them into lines."""
    from aiofile import async_open

    mode, encoding = _line_mode(binary)
    extra = {} if encoding is None else {"encoding": encoding}
    lines = length = 0
    async with async_open(path, mode, context=AiofileHandle.context, **extra) as file:
        async for line in file:
            lines += 1
            length += len(line)
    return lines, length


LINE_COUNTERS: dict[str, CountLines] = {
    "quillmoss": quillmoss_lines,
    "quillmoss-uvloop": quillmoss_lines,
    "ceiling": ceiling_lines,
    "aiofiles": aiofiles_lines,
    **{name: aiofile_lines for name in CAIO_CONTEXTS},
}


async def _lines(name: str, job: Job, binary: bool) -> Measurement:
    """Whole passes over the text file, each checked against what the
    built-in's iterator read from it when the parent made it; the latency
    is a pass's. A pass over the small probe file warms up: a whole pass of
    the slowest peer takes minutes at the full size."""
    try:
        count = LINE_COUNTERS[name]
    except KeyError:
        raise Absent(f"{name} has no line iterator") from None
    path, expected = job["lines_file"], job["lines_expected"]
    want = (expected["lines"], expected["bytes" if binary else "chars"])
    unit = "bytes" if binary else "characters"

    async def one_pass(window: Window) -> None:
        started = perf_counter()
        got = await count(path, binary)
        window.latencies.append(perf_counter() - started)
        if got != want:
            raise RuntimeError(
                f"read {got[0]:,} lines of {got[1]:,} {unit}; "
                f"the built-in read {want[0]:,} lines of {want[1]:,}"
            )
        window.ops += 1
        window.nbytes += expected["bytes"]

    await count(job["probe_file"], binary)
    return await measure_passes(one_pass, job["duration"])


async def lines_text(name: str, job: Job) -> Measurement:
    return await _lines(name, job, binary=False)


async def lines_binary(name: str, job: Job) -> Measurement:
    return await _lines(name, job, binary=True)


async def memory(name: str, job: Job) -> MemoryFigures:
    """RSS and the count of objects the garbage collector tracks, before and
    after `memory_ops` quillmoss operations (`inflight` at a time; reads,
    with every eighth one a write so both paths through the buffer pool are
    exercised), after a warm-up that fills the native pools. Both counts are
    taken after a full collection, so what grows is what is still held."""
    import quillmoss

    total = job["memory_ops"]
    warm = max(total // 10, 1000)
    offsets, mask = _offsets(job, job["file_size"], job["block_size"])
    block = b"m" * job["block_size"]
    size = job["block_size"]
    file = await quillmoss.open_async(job["write_file"], "r+b")
    counter = itertools.count()
    limit = 0

    async def worker() -> None:
        read_at, write_at = file.read_at, file.write_at
        while True:
            k = next(counter)
            if k >= limit:
                return
            if k & 7 == 7:
                await write_at(offsets[k & mask], block)
            else:
                await read_at(offsets[k & mask], size)

    # Each phase hands out operation numbers [start, stop).
    async def phase(start: int, stop: int) -> None:
        nonlocal counter, limit
        counter, limit = itertools.count(start), stop
        await asyncio.gather(*(worker() for _ in range(job["inflight"])))

    try:
        await phase(0, warm)
        gc.collect()
        before = rss_bytes()
        objects_before = len(gc.get_objects())
        started = perf_counter()
        await phase(warm, warm + total)
        elapsed = perf_counter() - started
        gc.collect()
        after = rss_bytes()
        objects_after = len(gc.get_objects())
    finally:
        await file.close()
    return {
        "ops": total,
        "warmup_ops": warm,
        "elapsed_s": elapsed,
        "ops_per_s": total / elapsed,
        "rss_before": before,
        "rss_after": after,
        "rss_growth": after - before,
        "gc_objects_before": objects_before,
        "gc_objects_after": objects_after,
        "gc_objects_growth": objects_after - objects_before,
    }


async def idle(name: str, job: Job) -> Measurement:
    """The ticker alone: the lateness every other lag figure sits on."""
    return await measure([], job["warmup"], job["duration"])


SCENARIOS: dict[str, Callable[[str, Job], Awaitable[Outcome]]] = {
    "idle": idle,
    "random-read": random_read,
    "batch-read": batch_read,
    "sequential-read": sequential_read,
    "random-write": random_write,
    "small-files": small_files,
    "flush-heavy": flush_heavy,
    "truncate-heavy": truncate_heavy,
    "cold-random-read": cold_random_read,
    "lines-text": lines_text,
    "lines-binary": lines_binary,
    "stat-gather": stat_gather,
    "scandir": scandir,
    "copy": copy,
    "atomic-rewrite": atomic_rewrite,
    "memory": memory,
}


# ---------------------------------------------------------------------------


def _new_loop(name: str) -> asyncio.AbstractEventLoop:
    if name.endswith("-uvloop"):
        import uvloop

        return uvloop.new_event_loop()
    return asyncio.new_event_loop()


async def _prepare(name: str) -> None:
    """Imports what the competitor needs; raises when it is not usable here.
    Runs on the loop, since a caio context binds to the running loop."""
    if name.startswith("quillmoss"):
        import quillmoss  # noqa: F401
    if name == "aiofiles":
        import aiofiles  # noqa: F401
    if name == "anyio":
        import anyio  # noqa: F401
    if name in CAIO_CONTEXTS:
        import aiofile  # noqa: F401

        module = importlib.import_module(CAIO_CONTEXTS[name])
        AiofileHandle.context = module.AsyncioContext(max_requests=512)


def run_job(job: Job) -> ChildResult:
    name = job["competitor"]
    loop = _new_loop(name)
    asyncio.set_event_loop(loop)
    try:
        loop.run_until_complete(_prepare(name))
        results: dict[str, Outcome] = {}
        for scenario in job["scenarios"]:
            gc.collect()
            try:
                results[scenario] = loop.run_until_complete(SCENARIOS[scenario](name, job))
            except Absent as exc:
                results[scenario] = {"absent": str(exc)}
            except Exception as exc:  # this scenario failed; the others still run
                results[scenario] = {"error": f"{type(exc).__name__}: {exc}".strip()}
        return {"competitor": name, "results": results}
    finally:
        if AiofileHandle.context is not None:
            AiofileHandle.context.close()  # type: ignore[no-untyped-call]  # caio: unannotated
        loop.close()


async def _probe_stat(name: str, path: str) -> None:
    got = await _fs_calls(name).stat(path)
    if not isinstance(got, os.stat_result) or got.st_ino != os.stat(path).st_ino:
        raise RuntimeError(f"stat gave {got!r}")


async def _probe_read(name: str, path: str) -> None:
    handle_type, slurp = HANDLES[name]
    handle = await handle_type.open(path, "rb", 1)
    try:
        data = handle.reader(0)(0, 4)
        if not handle_type.blocking:
            data = await cast(Awaitable[bytes], data)
    finally:
        await handle.close()
    whole = (
        cast(bytes, slurp(path))
        if handle_type.blocking
        else await cast(Awaitable[bytes], slurp(path))
    )
    if data != whole[:4]:
        raise RuntimeError(f"read back {data!r}, expected {whole[:4]!r}")


def probe(job: ProbeJob) -> Availability:
    """Which competitors work here: each one opens and reads a file (or, if
    it is measured in the file system scenarios only, stats it) through the
    same code the measurements use. Returns {name: None or reason}."""
    answers: Availability = {}
    for name in job["competitors"]:
        loop = None
        try:
            loop = _new_loop(name)
            asyncio.set_event_loop(loop)
            loop.run_until_complete(_prepare(name))
            check = _probe_stat if name in FS_ONLY else _probe_read
            loop.run_until_complete(check(name, job["probe_file"]))
            answers[name] = None
        except Exception as exc:  # reported and skipped, never faked
            answers[name] = f"{type(exc).__name__}: {exc}".strip()
        finally:
            if AiofileHandle.context is not None:
                AiofileHandle.context.close()  # type: ignore[no-untyped-call]  # caio: unannotated
                AiofileHandle.context = None
            if loop is not None:
                loop.close()
    return answers


def read_job(argv: Sequence[str]) -> Job | ProbeJob:
    """The job from the one argument, or else from stdin: the runner sends it
    on stdin, since a job naming thousands of files is longer than Linux
    lets one argument be (128 KiB)."""
    text = argv[1] if len(argv) > 1 else sys.stdin.read()
    if not text.strip():
        raise SystemExit("usage: python -m quillmoss.bench.workloads [JOB] (JSON; else on stdin)")
    job: Job | ProbeJob = json.loads(text)
    return job


def main(argv: list[str]) -> None:
    job = read_job(argv)
    out: Availability | ChildResult
    out = probe(cast(ProbeJob, job)) if job.get("probe") else run_job(cast(Job, job))
    json.dump(out, sys.stdout)
    sys.stdout.write("\n")
    sys.stdout.flush()


if __name__ == "__main__":
    main(sys.argv)
