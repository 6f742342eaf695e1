"""What only the io_uring backend does: one ring and completion thread per
loop, requests beyond the submission queue, and cleanup of the rings."""

import asyncio
import os
import time
from collections.abc import Iterator

import pytest

import quillmoss
from fixture_types import MakeFile, Run, RunPython
from quillmoss import AsyncFile
from rings import ring_completions

pytestmark = pytest.mark.skipif(
    quillmoss.get_backend_info()["backend"] != "io_uring", reason="the kernel refuses io_uring here"
)


def completion_threads() -> int:
    def count() -> int:
        names = []
        for t in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{t}/comm") as comm:
                    names.append(comm.read().strip())
            except OSError:
                pass  # the thread ended meanwhile
        return names.count("quillmoss-uring")

    # Each thread names itself as it starts: count once the names settle.
    seen = count()
    for _ in range(100):
        time.sleep(0.01)
        now = count()
        if now == seen:
            return now
        seen = now
    return seen


@pytest.fixture(autouse=True)
def clean_state() -> Iterator[None]:
    quillmoss.cleanup()
    quillmoss.reset_config()
    yield
    quillmoss.cleanup()
    quillmoss.reset_config()


def test_one_ring_thread_per_loop_shared_by_its_files(make_file: MakeFile, loop_kind: str) -> None:
    from conftest import new_loop

    a, b = make_file(b"a" * 100), make_file(b"b" * 100)

    async def use_two_files() -> int:
        first, second = AsyncFile(a), AsyncFile(b)
        assert list(await asyncio.gather(first.read(), second.read())) == [b"a" * 100, b"b" * 100]
        return completion_threads()

    loops = [new_loop(loop_kind) for _ in range(3)]
    try:
        assert loops[0].run_until_complete(use_two_files()) == 1
        assert loops[1].run_until_complete(use_two_files()) == 2
        # A closed loop that no file holds any more gives its ring back when
        # the next loop sets one up.
        loops[0].close()
        assert loops[2].run_until_complete(use_two_files()) == 2
    finally:
        for loop in loops:
            loop.close()
    quillmoss.cleanup()
    assert completion_threads() == 0


def test_thousands_of_requests_through_a_tiny_queue(run: Run, make_file: MakeFile) -> None:
    quillmoss.configure({"io_uring_queue_depth": 4})
    # Reads above 64 KiB always go to the ring (smaller cached ones are
    # served in place), so every one of these is a ring request.
    block = 96 * 1024
    data = os.urandom(block * 64)
    path = make_file(data)

    async def scenario() -> None:
        f = AsyncFile(path, "r+b")
        offsets = [(i * 7919 % 64) * block for i in range(2000)]
        chunks = await asyncio.gather(*(f.read_at(offset, block) for offset in offsets))
        for offset, chunk in zip(offsets, chunks, strict=True):
            assert chunk == data[offset : offset + block]
        syncs = await asyncio.gather(*(f.flush() for _ in range(200)))
        assert syncs == [None] * 200

    run(scenario())


def cold_file(make_file: MakeFile, data: bytes) -> str:
    """A file on the disk whose pages are not in the page cache: its reads
    wait for the disk."""
    path = make_file(data)
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)
    return path


@pytest.mark.parametrize("depth", [4, 256])
def test_cold_reads_all_land_whatever_the_queue_depth(
    run: Run, make_file: MakeFile, depth: int
) -> None:
    # Reads the page cache does not hold are handed to the completion thread
    # to enter, a loop turn's at a time; with a tiny queue most of them also
    # wait for an entry.
    quillmoss.configure({"io_uring_queue_depth": depth})
    block = 4096
    data = os.urandom(block * 1024)
    path = cold_file(make_file, data)

    async def scenario() -> None:
        f = AsyncFile(path)
        offsets = [(i * 7919 % 1024) * block for i in range(3000)]
        chunks = await asyncio.gather(*(f.read_at(offset, block) for offset in offsets))
        for offset, chunk in zip(offsets, chunks, strict=True):
            assert chunk == data[offset : offset + block]
        await f.close()

    run(scenario())


def test_reads_of_a_stopped_loops_last_turn_reach_the_disk(
    make_file: MakeFile, loop_kind: str
) -> None:
    from conftest import new_loop

    stride, count = 64 * 1024, 64
    data = os.urandom(stride * count)
    path = cold_file(make_file, data)
    loop = new_loop(loop_kind)
    before = ring_completions()
    started: list[asyncio.Future[bytes]] = []
    files: list[AsyncFile] = []

    def read_and_stop() -> None:
        f = AsyncFile(path)
        files.append(f)
        started.extend(f.read_at(i * stride, 4096) for i in range(count))
        # The loop ends with this turn: what it would run next, the drain
        # that passes the turn's reads on among it, waits until it runs
        # again, and the reads must not.
        loop.stop()

    def completed() -> int:
        tails = ring_completions()
        return sum(tail for ring, tail in tails.items() if ring not in before)

    try:
        loop.call_soon(read_and_stop)
        loop.run_forever()
        deadline = time.monotonic() + 5
        while completed() < count and time.monotonic() < deadline:
            time.sleep(0.02)
        assert completed() >= count
        chunks = loop.run_until_complete(asyncio.gather(*started))
        assert chunks == [data[i * stride : i * stride + 4096] for i in range(count)]
        loop.run_until_complete(files[0].close())
    finally:
        loop.close()


def test_cleanup_while_completions_are_being_delivered(run_python: RunPython) -> None:
    result = run_python(
        """
        import asyncio, os, tempfile, quillmoss
        path = os.path.join(tempfile.mkdtemp(), "f")
        with open(path, "wb") as out:
            out.write(os.urandom(4096 * 2000))

        async def main():
            f = quillmoss.AsyncFile(path)
            pending = [f.read_at(i * 4096, 4096) for i in range(2000)]
            quillmoss.cleanup()  # completion thread may be waiting for the interpreter
            await asyncio.sleep(0.05)

        for _ in range(5):
            asyncio.run(main())

        async def again():
            f = await quillmoss.open_async(path)
            return len(await f.read())

        print(asyncio.run(again()))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(4096 * 2000)
