"""Scenarios that run in a child interpreter: racy ones repeated many times
(a hang then fails the test by the parent's timeout, not the whole run) and
ones that change process-wide state (resource limits, signals).

`main` runs one on a fresh loop of the given kind and prints its result's
repr on the last line of the output, for the parent to read back."""

import asyncio
import os
import random
import resource
import signal
import threading
import time
from collections.abc import Awaitable, Callable
from typing import Any

import quillmoss
from builtin_oracle import (
    OracleFile,
    open_builtin,
    open_native,
    open_quillmoss,
    outcome,
    play_ops,
    read_state,
    set_state,
)

# ------------------------------------------------------------- appends


def records(tag: bytes, count: int) -> list[bytes]:
    return [b"%s%05d\n" % (tag, i) for i in range(count)]


async def appends_in_flight(
    path: str, opener_kind: str, trials: int, count: int = 200
) -> list[tuple[Any, ...]]:
    """Two append handles, each with ``count`` appends started at once,
    interleaved: every record lands whole, each handle's in the order it
    issued them. Returns what went wrong, per trial."""
    opener = {"wrapper": open_quillmoss, "native": open_native}[opener_kind]
    problems: list[tuple[Any, ...]] = []
    for trial in range(trials):
        set_state(path, b"")
        first, second = await opener(path, "ab"), await opener(path, "ab")
        ours, theirs = records(b"a", count), records(b"b", count)
        writes = []
        for mine, other in zip(ours, theirs, strict=True):
            writes += [first.write(mine), second.write(other)]
        counts = await asyncio.gather(*writes)
        await first.close()
        await second.close()
        written = read_state(path)
        assert written is not None  # the handles have just appended to it
        lines = written.splitlines(keepends=True)
        seen = {tag: [line for line in lines if line.startswith(tag)] for tag in (b"a", b"b")}
        if counts != [len(ours[0])] * (2 * count):
            problems.append((trial, "counts", counts))
        if sorted(lines) != sorted(ours + theirs):
            problems.append((trial, "records lost or torn", len(lines)))
        for got, issued in ((seen[b"a"], ours), (seen[b"b"], theirs)):
            if got != issued:
                # The lists differ in length when records went missing or
                # doubled: None marks where a shorter one ends.
                at = next(
                    i for i, (g, w) in enumerate(zip([*got, None], issued, strict=False)) if g != w
                )
                problems.append((trial, "order", at, got[max(0, at - 1) : at + 2]))
    return problems


# ------------------------------------------------------------- streams


def feeder(
    fd: int, stream: bytes, pieces: int = 7, pause: float = 0.002, close: bool = True
) -> threading.Thread:
    """Writes ``stream`` to ``fd`` from a thread in a few pieces with pauses
    (so a reader meets the stream part-way), then closes the descriptor."""

    def feed() -> None:
        step = max(1, len(stream) // pieces)
        try:
            for start in range(0, len(stream), step):
                os.write(fd, stream[start : start + step])
                time.sleep(pause)
        except BrokenPipeError:
            pass  # the reader left early: what it got is the test's to judge
        finally:
            if close:
                os.close(fd)

    thread = threading.Thread(target=feed, daemon=True)
    thread.start()
    return thread


async def open_stream(kind: str, folder: str) -> tuple[OracleFile, int]:
    """A reader over a fresh stream: ``pipe`` is an os.pipe() read end held by
    an AsyncFile; ``fifo`` a named pipe opened with quillmoss.open. Returns
    the reader and the write end's descriptor."""
    if kind == "pipe":
        read_end, write_end = os.pipe()
        return quillmoss.AsyncFile(read_end, "rb", owns_fd=True), write_end
    path = os.path.join(folder, "fifo")
    if os.path.exists(path):
        os.unlink(path)
    os.mkfifo(path)
    opening = asyncio.ensure_future(quillmoss.open(path, "rb"))
    # The open of a FIFO's read end waits for a writer, off the loop.
    write_end = await asyncio.to_thread(os.open, path, os.O_WRONLY)
    return await opening, write_end


async def reads_in_flight(
    kind: str, folder: str, trials: int, data_first: bool
) -> list[tuple[int, list[bytes]]]:
    """50 reads of one byte started at once on a stream (with the data there
    already, or arriving while they wait) give the stream in order."""
    stream = bytes(range(50))
    problems: list[tuple[int, list[bytes]]] = []
    for trial in range(trials):
        reader, write_end = await open_stream(kind, folder)
        if data_first:
            os.write(write_end, stream)
            os.close(write_end)
        reads = [asyncio.ensure_future(reader.read(1)) for _ in stream]
        if not data_first:
            feeder(write_end, stream)
        got = await asyncio.gather(*reads)
        await reader.close()
        if b"".join(got) != stream:
            problems.append((trial, got))
    return problems


async def cancelled_read_loses_nothing(
    kind: str, folder: str, trials: int
) -> list[tuple[int, int, bytes]]:
    """A read cancelled while it waits on a stream (before any data came, or
    while the data is coming): the bytes it returned, if it completed first,
    and what the next reads return make the stream."""
    stream = bytes(range(256)) * 4
    problems: list[tuple[int, int, bytes]] = []
    rng = random.Random(1)
    for trial in range(trials):
        reader, write_end = await open_stream(kind, folder)
        pending = asyncio.ensure_future(reader.read(16))
        await asyncio.sleep(0.001)  # the read now waits in the system
        if trial % 2:
            pending.cancel()
            await asyncio.sleep(0.001)
            feeder(write_end, stream, pieces=50, pause=0.0002)
        else:
            feeder(write_end, stream, pieces=50, pause=0.0002)
            await asyncio.sleep(rng.random() * 0.004)
            pending.cancel()
        try:
            first = await pending
        except asyncio.CancelledError:
            first = b""
        rest: list[bytes] = []
        while chunk := await reader.read(16):
            rest.append(chunk)
        await reader.close()
        got = first + b"".join(rest)
        if got != stream:
            problems.append((trial, len(got), got[:32]))
    return problems


# ------------------------------------------------------------- file size limit


async def file_size_limit(path: str) -> dict[str, tuple[Any, ...]]:
    """A write that crosses RLIMIT_FSIZE (SIGXFSZ ignored) on each kind of
    file: its outcome, the position and size after it, and the file after a
    later write once the limit is lifted (a hole of zeros shows there)."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    unlimited = (resource.RLIM_INFINITY, resource.RLIM_INFINITY)

    async def small_buffer(path: str, mode: str) -> OracleFile:
        # A write larger than the buffer goes to the system at once, as
        # quillmoss's do.
        return await open_builtin(path, mode, buffering=16)

    results: dict[str, tuple[Any, ...]] = {}
    openers: dict[str, Callable[[str, str], Awaitable[OracleFile]]] = {
        "builtin": small_buffer,
        "quillmoss": open_quillmoss,
        "native": open_native,
    }
    for side, opener in openers.items():
        set_state(path, b"x" * 900)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1000, resource.RLIM_INFINITY))
        try:
            f = await opener(path, "r+b")
            steps = await play_ops(f, [("seek", (0, 2)), ("write", (b"y" * 300,)), ("tell", ())])
            size = os.path.getsize(path)
        finally:
            resource.setrlimit(resource.RLIMIT_FSIZE, unlimited)
        steps += await play_ops(f, [("write", (b"Z" * 5,)), ("tell", ()), ("close", ())])
        results[side] = (steps, size, read_state(path))
    # write_at meets the limit the same way.
    set_state(path, b"x" * 900)
    f = quillmoss.AsyncFile(path, "r+b")
    resource.setrlimit(resource.RLIMIT_FSIZE, (1000, resource.RLIM_INFINITY))
    try:
        at = await outcome(f.write_at(900, b"y" * 300))
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, unlimited)
    await f.close()
    results["write_at"] = (at, os.path.getsize(path))
    return results
