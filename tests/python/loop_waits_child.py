"""What test_loop_never_waits.py runs in child interpreters: the syscall
audit's program (run under strace) and the scenarios that may hang or abort
when the library misbehaves (a hang then fails the test by the parent's
timeout, not the whole run).

`main` runs one scenario on a fresh loop of the given kind and prints its
result's repr on the last line of the output, for the parent to read back.

The audit's markers: the loop thread calls ``os.access(marker, F_OK)`` with
``"quillmoss-audit:<kind>:<label>"``, which strace shows with its string
argument. ``window-begin``/``window-end`` bound the audited part (the loop
already runs; imports and the preparation are before it); ``op:<label>``
precedes each Python call, so a syscall is attributed to the last ``op``
before it; ``exempt-begin``/``exempt-end`` enclose the synchronous
constructors, which open and inspect on the calling thread by design.
"""

from __future__ import annotations

import asyncio
import contextlib
import fcntl
import os
import socket
import threading
import time
from collections.abc import Awaitable, Callable, Iterator
from typing import Any, TypeVar

import quillmoss
from quillmoss import AsyncFile

AUDIT_PREFIX = "quillmoss-audit"

T = TypeVar("T")


# ------------------------------------------------------------- the ticker


class Ticker:
    """A task that sleeps 1 ms at a time and records the largest gap between
    its ticks while a measured operation runs: a gap far above 1 ms means the
    loop could not run its tasks (it waited in a system call or on a lock)."""

    def __init__(self) -> None:
        self.largest_gap = 0.0
        self.ticks = 0
        self._measuring = False
        self._stopped = False
        self._task: asyncio.Task[None] | None = None

    async def __aenter__(self) -> Ticker:
        self._task = asyncio.create_task(self._tick())
        # Ticking before the measured operation starts.
        while self.ticks < 3:  # noqa: ASYNC110 - polls the ticker it starts, at its own pace
            await asyncio.sleep(0.001)
        self._measuring = True
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        # One more tick after the operation: a loop blocked at its very end
        # shows as the gap before that tick.
        seen = self.ticks
        while self.ticks == seen:  # noqa: ASYNC110 - waits for one more tick, at the ticker's pace
            await asyncio.sleep(0.001)
        self._stopped = True
        assert self._task is not None, "__aexit__ without __aenter__"
        await self._task

    async def _tick(self) -> None:
        last = time.monotonic()
        while not self._stopped:
            await asyncio.sleep(0.001)
            now = time.monotonic()
            if self._measuring:
                self.largest_gap = max(self.largest_gap, now - last)
            last = now
            self.ticks += 1


async def close_with_fifo_read_pending(path: str, close_timeout_ms: int) -> dict[str, Any]:
    """close() of a FIFO with a read waiting for data: the largest gap
    between ticks while close runs, the time close took, and what became of
    the read (as a short string)."""
    quillmoss.configure({"close_timeout_ms": close_timeout_ms})
    os.mkfifo(path)
    # The writer end, O_RDWR so that opening it does not wait for a reader;
    # it stays open (and silent) until the end, so the read never sees EOF.
    writer = os.open(path, os.O_RDWR)
    try:
        f = await quillmoss.open_async(path, "rb")
        reading = f.read(16)
        await asyncio.sleep(0.05)
        assert not reading.done(), "the FIFO read did not wait"
        started = time.monotonic()
        async with Ticker() as ticker:
            await f.close()
        took = time.monotonic() - started
        try:
            outcome = repr(await asyncio.wait_for(reading, 5))
        except TimeoutError:
            outcome = "still pending 5 s after close"
        except BaseException as exc:  # what it became is the answer
            outcome = f"{type(exc).__name__}: {exc}"
    finally:
        os.close(writer)
    return {"largest_gap": ticker.largest_gap, "close_took": took, "read": outcome}


# ------------------------------------------------------------- cancellation


def fill_pipe(fd: int) -> int:
    """Fills the pipe behind write end ``fd`` to the brim (blocking mode
    kept): a further write of one byte waits for a reader."""
    size = fcntl.fcntl(fd, fcntl.F_GETPIPE_SZ)
    os.set_blocking(fd, False)
    written = 0
    try:
        while True:
            written += os.write(fd, b"\0" * (size - written if size > written else 4096))
    except BlockingIOError:
        pass
    os.set_blocking(fd, True)
    return written


async def cancelled_queued_pool_work(path: str, fifo: str, what: str) -> dict[str, Any]:
    """One pool worker, held by an open_async of a FIFO (its open waits for
    a writer): an operation that needs a worker (a write_at the file system
    cannot start without blocking, a truncate, an append, which asks the
    file's size) queues behind it and is cancelled; once the FIFO gets its
    writer and the worker is free, the file must be as it was."""
    quillmoss.configure({"io_worker_count": 1})
    original = b"0123456789" * 100
    with open(path, "wb") as f:
        f.write(original)
    os.mkfifo(fifo)
    target = await quillmoss.open_async(path, "ab" if what == "append" else "r+b")
    holding = asyncio.ensure_future(quillmoss.open_async(fifo, "rb"))
    await asyncio.sleep(0.2)  # the lone worker now waits in the FIFO's open
    assert not holding.done(), f"the FIFO's open did not wait: {holding}"
    starts: dict[str, Callable[[], asyncio.Future[Any]]] = {
        "write_at": lambda: target.write_at(0, b"CANCELLED WRITE"),
        "truncate": lambda: target.truncate(10),
        "append": lambda: target.write(b"CANCELLED APPEND"),
    }
    queued = starts[what]()
    await asyncio.sleep(0.05)
    queued_done_before_cancel = queued.done()
    queued.cancel()
    # The cancellation reaches the operation through the future's callback,
    # which the loop runs next: only then is the worker freed.
    await asyncio.sleep(0.01)
    writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)  # frees the worker
    try:
        reader = await asyncio.wait_for(holding, 10)
        # Anything the worker still had queued runs now; give it time.
        await asyncio.sleep(0.3)
        await reader.close()
        await target.close()
    finally:
        os.close(writer)
    with open(path, "rb") as f:
        content = f.read()
    return {
        "unchanged": content == original,
        "content": content[:40],
        "queued_done_before_cancel": queued_done_before_cancel,
        "cancelled": queued.cancelled(),
    }


async def cancelled_idle_pipe_read(rounds: int) -> list[tuple[bool, bytes, bytes]]:
    """A read of an idle pipe, cancelled, is withdrawn: the bytes written
    afterwards are read whole by the next read, every byte exactly once.
    Repeated ``rounds`` times; returns what the reads got, per round."""
    read_end, write_end = os.pipe()
    reader = AsyncFile(read_end, "rb", True)
    writer = AsyncFile(write_end, "wb", True)
    got: list[tuple[bool, bytes, bytes]] = []
    try:
        for round_ in range(rounds):
            pending = reader.read(64)
            await asyncio.sleep(0.005 if round_ % 2 else 0)
            pending.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await pending
            message = b"round %04d payload" % round_
            await asyncio.wait_for(writer.write(message), 5)
            received = b""
            while len(received) < len(message):
                more = await asyncio.wait_for(reader.read(len(message) - len(received)), 5)
                if not more:
                    break
                received += more
            got.append((pending.cancelled(), message, received))
    finally:
        await writer.close()
        await reader.close()
    return got


def open_fd_count() -> int:
    return len(os.listdir("/proc/self/fd"))


async def cancellation_storm(path: str, rounds: int, per_round: int) -> dict[str, Any]:
    """``rounds`` rounds of ``per_round`` read_at futures made and cancelled
    at once; then the file must still read and write, cleanup() must be
    quick and no descriptor may be left open. Before each round the file is
    dropped from the page cache, so that the reads cannot be served at once
    and most futures are still pending when cancelled. Returns the
    measurements."""
    page = 4096
    payload = bytes(range(256)) * (per_round * page // 256)
    with open(path, "wb") as out:
        out.write(payload)
        out.flush()
        os.fsync(out.fileno())
    dropper = os.open(path, os.O_RDONLY)
    # The loop's record (and on io_uring its ring) made before counting, as
    # it is again when counting after the cleanup.
    warm = await quillmoss.open_async(path, "rb")
    await warm.read_at(0, 1)
    await warm.close()
    await asyncio.sleep(0.1)
    before = open_fd_count()
    f = AsyncFile(path, "r+b")
    cancelled = 0
    for round_ in range(rounds):
        os.posix_fadvise(dropper, 0, 0, os.POSIX_FADV_DONTNEED)
        futures = [f.read_at(i * page, 128) for i in range(per_round)]
        for future in futures:
            if future.cancel():
                cancelled += 1
        if round_ % 50 == 0:
            await asyncio.sleep(0)
    # Let whatever was already running finish.
    await asyncio.sleep(0.2)
    after_read = await asyncio.wait_for(f.read_at(1000, 100), 10)
    written = await asyncio.wait_for(f.write_at(0, b"after the storm"), 10)
    head = await asyncio.wait_for(f.read_at(0, 15), 10)
    await asyncio.wait_for(f.close(), 10)
    await asyncio.sleep(0.1)
    outstanding = quillmoss.debug_batcher_outstanding()
    started = time.monotonic()
    quillmoss.cleanup()
    cleanup_took = time.monotonic() - started
    # A fresh file works after the cleanup, and closes.
    g = await quillmoss.open_async(path, "rb")
    again = await asyncio.wait_for(g.read_at(0, 15), 10)
    await g.close()
    await asyncio.sleep(0.1)
    after = open_fd_count()
    os.close(dropper)
    return {
        "cancelled": cancelled,
        "read_ok": after_read == payload[1000:1100],
        "written": written,
        "head": head,
        "again": again,
        "outstanding": outstanding,
        "cleanup_took": cleanup_took,
        "fds_before": before,
        "fds_after": after,
    }


# ------------------------------------------------------------- the audit


def mark(kind: str, label: str = "") -> None:
    """A marker in the trace: strace shows access()'s path argument."""
    os.access(f"{AUDIT_PREFIX}:{kind}:{label}", os.F_OK)


class _Audit:
    def __init__(self) -> None:
        self.ops: list[str] = []

    async def step(self, label: str, call: Callable[[], Awaitable[T]]) -> T:
        """Marks ``label``, then makes the call and awaits what it returns."""
        self.ops.append(label)
        mark("op", label)
        return await call()

    def op(self, label: str) -> None:
        self.ops.append(label)
        mark("op", label)

    @contextlib.contextmanager
    def exempt(self, label: str) -> Iterator[None]:
        self.op(label)
        mark("exempt-begin", label)
        try:
            yield
        finally:
            mark("exempt-end", label)


def _expect(what: str, got: object, want: object) -> None:
    if got != want:
        raise AssertionError(f"{what}: got {got!r}, want {want!r}")


async def audit(workdir: str) -> dict[str, Any]:
    """Every operation once, on the loop, between the window's markers. The
    preparation (files written with the built-in open, the pipe and socket
    pair made) is done before the window opens. Returns the pid, the loop
    thread's native id, the backend and the labels of the operations."""
    payload = bytes(range(256)) * 1024  # 256 KiB
    data = os.path.join(workdir, "data.bin")
    cold = os.path.join(workdir, "cold.bin")
    lines = os.path.join(workdir, "lines.txt")
    new_bin = os.path.join(workdir, "new.bin")
    new_text = os.path.join(workdir, "new.txt")
    sync_path = os.path.join(workdir, "sync.bin")
    with open(data, "wb") as out:
        out.write(payload)
    with open(sync_path, "wb") as out:
        out.write(payload[:8192])
    with open(cold, "wb") as out:
        out.write(payload)
        out.flush()
        os.fsync(out.fileno())
        # Out of the page cache (where the file system lets it go): reads
        # take the backend's road, not the non-blocking fast path.
        os.posix_fadvise(out.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
    text_lines = [f"line {i} é\n" for i in range(100)]
    with open(lines, "w", encoding="utf-8") as text_out:
        text_out.writelines(text_lines)
    pipe_read, pipe_write = os.pipe()
    sock_a, sock_b = socket.socketpair()
    sock_a_fd, sock_b_fd = sock_a.detach(), sock_b.detach()
    big = bytes(range(256)) * 1024  # more than a pipe holds

    a = _Audit()
    loop_tid = threading.get_native_id()
    step = a.step
    mark("window-begin")
    try:
        # --- AsyncFile from open_async
        f = await step("open_async(path, 'r+b')", lambda: quillmoss.open_async(data, "r+b"))
        await step("AsyncFile.seek(0, SEEK_SET)", lambda: f.seek(0, os.SEEK_SET))
        _expect("read", await step("AsyncFile.read(4096)", lambda: f.read(4096)), payload[:4096])
        buf = bytearray(4096)
        _expect("readinto", await step("AsyncFile.readinto(4 KiB)", lambda: f.readinto(buf)), 4096)
        _expect(
            "read_at",
            await step("AsyncFile.read_at(1000, 100)", lambda: f.read_at(1000, 100)),
            payload[1000:1100],
        )
        await step("AsyncFile.seek(100, SEEK_CUR)", lambda: f.seek(100, os.SEEK_CUR))
        await step("AsyncFile.seek(-100, SEEK_END)", lambda: f.seek(-100, os.SEEK_END))
        _expect("tell", await step("AsyncFile.tell()", lambda: f.tell()), len(payload) - 100)
        _expect("read(-1)", await step("AsyncFile.read(-1)", lambda: f.read(-1)), payload[-100:])
        await step("AsyncFile.write(4 KiB)", lambda: f.write(b"w" * 4096))
        await step("AsyncFile.write_at(0, 4 KiB)", lambda: f.write_at(0, b"v" * 4096))
        await step("AsyncFile.flush()", lambda: f.flush())
        await step("AsyncFile.truncate(100000)", lambda: f.truncate(100_000))
        await step("AsyncFile.close()", lambda: f.close())

        # --- a file out of the page cache
        c = await step("open_async(cold, 'rb')", lambda: quillmoss.open_async(cold, "rb"))
        _expect(
            "cold read",
            await step("AsyncFile.read(64 KiB) (cold)", lambda: c.read(65536)),
            payload[:65536],
        )
        _expect(
            "cold read_at",
            await step(
                "AsyncFile.read_at(128 KiB, 64 KiB) (cold)", lambda: c.read_at(131072, 65536)
            ),
            payload[131072:196608],
        )
        cold_buf = bytearray(65536)
        await step("AsyncFile.readinto(64 KiB) (cold)", lambda: c.readinto(cold_buf))
        await step("AsyncFile.read(-1) (cold)", lambda: c.read(-1))
        await step("AsyncFile.close() (cold)", lambda: c.close())

        # --- quillmoss.open, binary, async with
        a.op("quillmoss.open(path, 'w+b') async with: enter")
        async with quillmoss.open(new_bin, "w+b") as b:
            await step("AsyncBinaryFile.write", lambda: b.write(b"first\nsecond\nthird\n"))
            await step("AsyncBinaryFile.write_at", lambda: b.write_at(19, b"fourth\n"))
            await step("AsyncBinaryFile.flush()", lambda: b.flush())
            await step("AsyncBinaryFile.seek(0, SEEK_SET)", lambda: b.seek(0))
            _expect(
                "readline",
                await step("AsyncBinaryFile.readline()", lambda: b.readline()),
                b"first\n",
            )
            a.op("AsyncBinaryFile async for")
            rest = [line async for line in b]
            _expect("async for", rest, [b"second\n", b"third\n", b"fourth\n"])
            await step("AsyncBinaryFile.seek(-7, SEEK_END)", lambda: b.seek(-7, os.SEEK_END))
            await step("AsyncBinaryFile.seek(1, SEEK_CUR)", lambda: b.seek(1, os.SEEK_CUR))
            _expect("tell", await step("AsyncBinaryFile.tell()", lambda: b.tell()), 20)
            _expect("read", await step("AsyncBinaryFile.read()", lambda: b.read()), b"ourth\n")
            _expect(
                "read_at",
                await step("AsyncBinaryFile.read_at(6, 6)", lambda: b.read_at(6, 6)),
                b"second",
            )
            await step("AsyncBinaryFile.seek(0, SEEK_SET)", lambda: b.seek(0))
            small = bytearray(5)
            await step("AsyncBinaryFile.readinto(5)", lambda: b.readinto(small))
            await step("AsyncBinaryFile.truncate(10)", lambda: b.truncate(10))
            a.op("quillmoss.open(path, 'w+b') async with: exit (close)")
        a.op("quillmoss.open(path, 'rb') async with: enter")
        async with quillmoss.open(data, "rb") as b:
            await step("AsyncBinaryFile.read(-1) ('rb')", lambda: b.read(-1))
            a.op("quillmoss.open(path, 'rb') async with: exit (close)")

        # --- quillmoss.open, text
        a.op("quillmoss.open(path, 'w+', encoding='utf-8') async with: enter")
        async with quillmoss.open(new_text, "w+", encoding="utf-8") as t:
            await step("AsyncTextFile.write", lambda: t.write("alpha é\nbeta\n"))
            await step("AsyncTextFile.writelines", lambda: t.writelines(["gamma\n", "delta\n"]))
            await step("AsyncTextFile.flush()", lambda: t.flush())
            await step("AsyncTextFile.seek(0)", lambda: t.seek(0))
            _expect(
                "text readline",
                await step("AsyncTextFile.readline()", lambda: t.readline()),
                "alpha é\n",
            )
            position = await step("AsyncTextFile.tell()", lambda: t.tell())
            a.op("AsyncTextFile async for")
            text_rest = [line async for line in t]
            _expect("text async for", text_rest, ["beta\n", "gamma\n", "delta\n"])
            await step("AsyncTextFile.seek(tell cookie)", lambda: t.seek(position))
            _expect(
                "text read",
                await step("AsyncTextFile.read()", lambda: t.read()),
                "beta\ngamma\ndelta\n",
            )
            await step("AsyncTextFile.seek(0, SEEK_END)", lambda: t.seek(0, os.SEEK_END))
            await step("AsyncTextFile.truncate(5)", lambda: t.truncate(5))
            a.op("quillmoss.open(path, 'w+', encoding='utf-8') async with: exit (close)")
        a.op("quillmoss.open(path, 'r', encoding='utf-8') async with: enter")
        async with quillmoss.open(lines, "r", encoding="utf-8") as t:
            _expect(
                "text readline",
                await step("AsyncTextFile.readline() ('r')", lambda: t.readline()),
                text_lines[0],
            )
            a.op("AsyncTextFile async for ('r')")
            text_rest = [line async for line in t]
            _expect("text async for", text_rest, text_lines[1:])
            a.op("quillmoss.open(path, 'r', encoding='utf-8') async with: exit (close)")
        a.op("quillmoss.open(path, 'a', encoding='utf-8') async with: enter")
        async with quillmoss.open(lines, "a", encoding="utf-8") as t:
            await step("AsyncTextFile.write ('a')", lambda: t.write("appended\n"))
            a.op("quillmoss.open(path, 'a', encoding='utf-8') async with: exit (close)")

        # --- the synchronous constructor AsyncFile(path, mode)
        with a.exempt("AsyncFile(path, 'r+b') (synchronous constructor)"):
            s = AsyncFile(sync_path, "r+b")
        _expect(
            "sync read", await step("AsyncFile(path).read(100)", lambda: s.read(100)), payload[:100]
        )
        await step("AsyncFile(path).write(100)", lambda: s.write(b"s" * 100))
        await step("AsyncFile(path).write_at(0, 100)", lambda: s.write_at(0, b"t" * 100))
        await step("AsyncFile(path).seek(0, SEEK_END)", lambda: s.seek(0, os.SEEK_END))
        await step("AsyncFile(path).flush()", lambda: s.flush())
        await step("AsyncFile(path).truncate(1000)", lambda: s.truncate(1000))
        await step("AsyncFile(path).close()", lambda: s.close())

        # --- a pipe, adopted
        with a.exempt("AsyncFile(fd, mode, True) for a pipe (synchronous constructor)"):
            pr = AsyncFile(pipe_read, "rb", True)
            pw = AsyncFile(pipe_write, "wb", True)
        a.op("pipe AsyncFile.read(5) (idle pipe: waits)")
        pending = pr.read(5)
        await asyncio.sleep(0.05)
        await step("pipe AsyncFile.write(5)", lambda: pw.write(b"hello"))
        _expect(
            "pipe read", await step("pipe AsyncFile.read(5) (awaited)", lambda: pending), b"hello"
        )
        a.op("pipe AsyncFile.read(-1) with AsyncFile.write(256 KiB)")
        to_the_end = pr.read(-1)
        await step("pipe AsyncFile.write(256 KiB)", lambda: pw.write(big))
        await step("pipe AsyncFile.close() (write end)", lambda: pw.close())
        _expect(
            "pipe read(-1)",
            await step("pipe AsyncFile.read(-1) (awaited)", lambda: to_the_end),
            big,
        )
        await step("pipe AsyncFile.close() (read end)", lambda: pr.close())

        # --- a socket pair, adopted
        with a.exempt("AsyncFile(fd, mode, True) for a socket (synchronous constructor)"):
            sa = AsyncFile(sock_a_fd, "r+b", True)
            sb = AsyncFile(sock_b_fd, "r+b", True)
        a.op("socket AsyncFile.read(4) (idle: waits)")
        pending = sb.read(4)
        await asyncio.sleep(0.05)
        await step("socket AsyncFile.write(4)", lambda: sa.write(b"ping"))
        _expect(
            "socket read",
            await step("socket AsyncFile.read(4) (awaited)", lambda: pending),
            b"ping",
        )
        await step("socket AsyncFile.close()", lambda: sa.close())
        await step("socket AsyncFile.close() (other end)", lambda: sb.close())
    finally:
        mark("window-end")
    return {
        "pid": os.getpid(),
        "loop_tid": loop_tid,
        "backend": quillmoss.get_backend_info()["backend"],
        "ops": a.ops,
    }
