"""Operations that outlive the moment: blocking transfers, closing with work
in flight, cancellation, many threads and loops, and cleanup."""

import asyncio
import contextlib
import errno
import fcntl
import os
import pathlib
import threading
from collections.abc import Iterator
from typing import Any

import pytest

import quillmoss
from fixture_types import MakeFile, Run, RunPython
from quillmoss import AsyncFile


@pytest.fixture
def pipe() -> Iterator[tuple[int, int]]:
    r, w = os.pipe()
    yield r, w
    for fd in (r, w):
        # A test may have closed (or handed over) either end already.
        with contextlib.suppress(OSError):
            os.close(fd)


def write_later(fd: int, data: bytes, delay: float = 0.05) -> threading.Timer:
    timer = threading.Timer(delay, os.write, (fd, data))
    timer.start()
    return timer


def descriptor_is_open(fd: int) -> bool:
    try:
        os.fstat(fd)
        return True
    except OSError as error:
        assert error.errno == errno.EBADF
        return False


async def closed_soon(fd: int) -> bool:
    """Whether `fd` gets closed within a second: a number let go of on the
    loop thread is closed by the library's closing thread, just after."""
    for _ in range(100):
        if not descriptor_is_open(fd):
            return True
        await asyncio.sleep(0.01)
    return False


class TestBlockingTransfers:
    def test_pipe_read_completes_while_loop_idles(self, run: Run, pipe: tuple[int, int]) -> None:
        r, w = pipe

        async def scenario() -> None:
            f = AsyncFile(r, "rb", False)
            read = f.read(5)
            write_later(w, b"hello")
            # Nothing else happens on the loop: the result must arrive alone.
            assert await asyncio.wait_for(read, 5) == b"hello"

        run(scenario())

    def test_blocked_read_does_not_hold_back_other_files_forever(
        self, run: Run, pipe: tuple[int, int], make_file: MakeFile
    ) -> None:
        r, w = pipe
        path = make_file(b"abcdef")

        async def scenario() -> None:
            blocked = AsyncFile(r, "rb", False).read(1)
            other = AsyncFile(path)
            assert await asyncio.wait_for(other.read(), 5) == b"abcdef"
            os.write(w, b"z")
            assert await asyncio.wait_for(blocked, 5) == b"z"

        run(scenario())

    def test_cold_cache_read_and_flush_complete_while_loop_idles(
        self, run: Run, make_file: MakeFile
    ) -> None:
        data = os.urandom(8 * 1024 * 1024)
        path = make_file(data)
        fd = os.open(path, os.O_RDONLY)
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)  # evict the pages
        os.close(fd)

        async def scenario() -> None:
            f = AsyncFile(path, "r+b")
            assert await asyncio.wait_for(f.read(), 10) == data
            await f.write_at(0, b"x")
            flushed: object = await asyncio.wait_for(f.flush(), 10)
            assert flushed is None

        run(scenario())

    def test_close_waits_for_the_read_in_flight(self, run: Run, pipe: tuple[int, int]) -> None:
        r, w = pipe

        async def scenario() -> None:
            f = AsyncFile(r, "rb", False)
            read = f.read(3)
            write_later(w, b"abc", delay=0.1)
            await f.close()
            assert await asyncio.wait_for(read, 5) == b"abc"

        run(scenario())

    def test_timed_out_close_cancels_the_pending_read_and_closes(
        self, run: Run, pipe: tuple[int, int]
    ) -> None:
        r, _w = pipe
        quillmoss.configure({"close_timeout_ms": 100})

        async def scenario() -> None:
            f = AsyncFile(r, "rb", True)
            read = f.read(4)
            await asyncio.wait_for(f.close(), 5)  # gives up waiting after 100 ms
            assert f.fileno() == -1
            with pytest.raises(OSError) as caught:
                await asyncio.wait_for(read, 5)
            assert caught.value.errno == errno.ECANCELED
            # Resolved once the number is really closed.
            assert not descriptor_is_open(r)

        run(scenario())

    @pytest.mark.parametrize(
        "how",
        [
            "close twice",
            "close twice, the first cancelled",
            "_close_impl",
            "_close_impl during close",
        ],
    )
    def test_every_close_ends_with_the_read_cancelled_and_the_number_closed(
        self, run: Run, pipe: tuple[int, int], how: str
    ) -> None:
        # A second close() settles with the first, never before it; the
        # synchronous close cancels what its wait left pending, as close()
        # does.
        r, _w = pipe
        quillmoss.configure({"close_timeout_ms": 100})

        async def scenario() -> tuple[bool, bool, int | None]:
            f = AsyncFile(r, "rb", True)
            read = f.read(4)
            await asyncio.sleep(0.05)
            first: asyncio.Future[None] | None = None
            if how == "_close_impl":
                f._close_impl()
            elif how == "_close_impl during close":
                first = f.close()
                f._close_impl()  # returns once the close under way closed the number
            else:
                first = f.close()
                if "cancelled" in how:
                    first.cancel()  # the close goes on; a later one still waits for it
                await asyncio.wait_for(f.close(), 5)
            still_open = descriptor_is_open(r)
            # A second close settles after the first (which then settled on
            # the loop too); the synchronous one returns once the number is
            # closed, the first's future settling on the loop just after.
            in_order = first is None or first.done() or how == "_close_impl during close"
            with pytest.raises(OSError) as caught:
                await asyncio.wait_for(read, 5)
            return still_open, in_order, caught.value.errno

        assert run(scenario()) == (False, True, errno.ECANCELED)

    def test_timed_out_close_keeps_the_number_of_a_transfer_it_cannot_stop(
        self, run: Run, pipe: tuple[int, int], make_file: MakeFile, expected_backend: str
    ) -> None:
        if expected_backend != "thread_pool":
            pytest.skip("the ring stops a waiting pipe write")
        r, w = pipe
        quillmoss.configure({"close_timeout_ms": 100})
        other_path = make_file(b"other file")
        capacity = fcntl.fcntl(w, fcntl.F_GETPIPE_SZ)
        os.set_blocking(w, False)
        while True:
            try:
                os.write(w, b"x" * 65536)
            except BlockingIOError:
                break
        os.set_blocking(w, True)

        async def scenario() -> None:
            # A worker blocked in a full pipe's write cannot be stopped.
            f = AsyncFile(w, "wb", True)
            write = f.write(b"data")
            await asyncio.sleep(0.05)
            await asyncio.wait_for(f.close(), 5)
            assert f.fileno() == -1
            # The number must not be handed to the next open while the
            # write can still reach it.
            reuse = os.open(other_path, os.O_RDONLY)
            try:
                assert reuse != w
                assert descriptor_is_open(w)
                assert len(os.read(r, capacity)) > 0
                assert await asyncio.wait_for(write, 5) == 4
                assert await closed_soon(w)
                assert os.pread(reuse, 20, 0) == b"other file"
            finally:
                os.close(reuse)

        run(scenario())

    def test_dropping_a_file_with_a_transfer_in_flight_does_not_block_the_loop(
        self, run: Run, pipe: tuple[int, int]
    ) -> None:
        r, w = pipe
        quillmoss.configure({"close_timeout_ms": 10_000})

        async def scenario() -> None:
            loop = asyncio.get_running_loop()
            start = loop.time()
            read = AsyncFile(r, "rb", True).read(2)  # the file object is gone at once
            write_later(w, b"ok")
            assert await asyncio.wait_for(read, 5) == b"ok"
            # A close that waited for the read would have held the loop for
            # the whole close timeout before the writer even started.
            assert loop.time() - start < 5
            assert await closed_soon(r)

        run(scenario())

    def test_backend_outlives_a_dropped_file_with_a_transfer_in_flight(
        self, run: Run, pipe: tuple[int, int]
    ) -> None:
        r, w = pipe
        quillmoss.configure({"close_timeout_ms": 50})

        async def scenario() -> None:
            f = AsyncFile(r, "rb", True)
            read = f.read(2)
            del f  # closes with the read still blocked
            os.write(w, b"ok")
            assert await asyncio.wait_for(read, 5) == b"ok"
            assert not descriptor_is_open(r)

        run(scenario())


class TestLoopsWithoutReaders:
    def test_results_arrive_on_a_loop_that_cannot_watch_descriptors(
        self, pipe: tuple[int, int], make_file: MakeFile
    ) -> None:
        # Results normally reach the loop through a descriptor it watches; a
        # loop that refuses add_reader gets them through call_soon_threadsafe.
        class NoReaders(asyncio.SelectorEventLoop):
            # mypy cannot match the base's variadic generic signature; every call is refused.
            def add_reader(self, *args: Any) -> None:  # type: ignore[override]
                raise NotImplementedError

        r, w = pipe
        path = make_file(b"x" * 200_000)

        async def scenario() -> None:
            reader = AsyncFile(r, "rb", False)
            blocked = reader.read(3)
            write_later(w, b"abc")
            assert await asyncio.wait_for(blocked, 5) == b"abc"
            f = AsyncFile(path)
            assert await asyncio.wait_for(f.read(), 5) == b"x" * 200_000

        with asyncio.Runner(loop_factory=NoReaders) as runner:
            runner.run(scenario())

    def test_a_ring_the_loop_refused_once_does_not_strand_the_result(
        self, pipe: tuple[int, int]
    ) -> None:
        # The loop is neither closed nor gone: one failed call_soon_threadsafe
        # must not leave the arrival queued with no drain ever coming.
        class RefusesOnce(asyncio.SelectorEventLoop):
            refuse_next = False

            def add_reader(self, *args: Any) -> None:  # type: ignore[override]
                raise NotImplementedError

            def call_soon_threadsafe(  # type: ignore[override]
                self, *args: Any, **kwargs: Any
            ) -> Any:
                if RefusesOnce.refuse_next:
                    RefusesOnce.refuse_next = False
                    raise RuntimeError("refused once")
                return super().call_soon_threadsafe(*args, **kwargs)

        r, w = pipe

        async def scenario() -> None:
            reader = AsyncFile(r, "rb", False)
            blocked = reader.read(3)
            await asyncio.sleep(0.05)  # the read waits off the loop
            RefusesOnce.refuse_next = True
            os.write(w, b"abc")
            assert await asyncio.wait_for(blocked, 5) == b"abc"

        with asyncio.Runner(loop_factory=RefusesOnce) as runner:
            runner.run(scenario())


class TestFairness:
    def test_task_awaiting_cached_reads_lets_others_run(
        self, run: Run, make_file: MakeFile
    ) -> None:
        data = os.urandom(4096 * 64)
        path = make_file(data)

        async def scenario() -> None:
            f = AsyncFile(path)
            await f.read()  # warm the page cache
            turns = 0
            reading = True

            async def other_task() -> None:
                nonlocal turns
                while reading:
                    turns += 1
                    await asyncio.sleep(0)

            other = asyncio.ensure_future(other_task())
            await asyncio.sleep(0)
            for i in range(100_000):
                assert len(await f.read_at((i % 64) * 4096, 4096)) == 4096
            reading = False
            await other
            # Reads that finish at submission must not monopolise the loop.
            assert turns > 10

        run(scenario())


class TestCancellation:
    def test_cancelled_awaiters_leave_no_error_and_others_resolve(
        self, run: Run, make_file: MakeFile, capfd: pytest.CaptureFixture[str]
    ) -> None:
        data = os.urandom(4096 * 200)
        path = make_file(data)

        async def scenario() -> None:
            f = AsyncFile(path)
            tasks = [asyncio.ensure_future(f.read_at(i * 4096, 4096)) for i in range(200)]
            for task in tasks[::3]:
                task.cancel()
            results = await asyncio.gather(*tasks, return_exceptions=True)
            for i, result in enumerate(results):
                if i % 3 == 0:
                    assert isinstance(result, (asyncio.CancelledError, bytes))
                else:
                    assert result == data[i * 4096 : (i + 1) * 4096]
            # Let every late completion land.
            for _ in range(100):
                if quillmoss.debug_batcher_outstanding() == 0:
                    break
                await asyncio.sleep(0.01)
            assert quillmoss.debug_batcher_outstanding() == 0

        run(scenario())
        captured = capfd.readouterr()
        assert captured.err == "" and captured.out == ""

    def test_cancel_while_transfer_blocked(
        self, run: Run, pipe: tuple[int, int], capfd: pytest.CaptureFixture[str]
    ) -> None:
        r, w = pipe

        async def scenario() -> None:
            f = AsyncFile(r, "rb", False)
            read = f.read(1)
            read.cancel()
            os.write(w, b"x")
            for _ in range(200):
                if quillmoss.debug_batcher_outstanding() == 0:
                    break
                await asyncio.sleep(0.01)
            assert quillmoss.debug_batcher_outstanding() == 0

        run(scenario())
        assert capfd.readouterr().err == ""


class TestOutstandingCount:
    def test_counts_operations_until_delivered(self, run: Run, pipe: tuple[int, int]) -> None:
        r, w = pipe

        async def scenario() -> None:
            assert quillmoss.debug_batcher_outstanding() == 0
            read = AsyncFile(r, "rb", False).read(1)
            assert quillmoss.debug_batcher_outstanding() == 1
            os.write(w, b"x")
            await asyncio.wait_for(read, 5)
            assert quillmoss.debug_batcher_outstanding() == 0

        run(scenario())

    def test_outside_a_loop_raises_asyncio_error(self) -> None:
        with pytest.raises(RuntimeError, match="no running event loop"):
            quillmoss.debug_batcher_outstanding()


class TestThreadsAndLoops:
    def test_threads_with_their_own_loops_work_at_once(
        self, tmp_path: pathlib.Path, loop_kind: str
    ) -> None:
        from conftest import new_loop

        errors: list[BaseException] = []

        def worker(index: int) -> None:
            path = tmp_path / f"thread{index}.bin"
            payload = bytes([index]) * 10000

            async def scenario() -> None:
                f = AsyncFile(str(path), "w+b")
                await asyncio.gather(*(f.write(payload) for _ in range(20)))
                assert await f.read_at(0) == payload * 20
                await f.close()

            try:
                loop = new_loop(loop_kind)
                try:
                    loop.run_until_complete(asyncio.wait_for(scenario(), 20))
                finally:
                    loop.close()
            except BaseException as error:  # reported to the main thread
                errors.append(error)

        threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
        assert errors == []

    def test_many_short_loops_in_a_row(self, make_file: MakeFile) -> None:
        path = make_file(b"x" * 100)

        async def once() -> bytes:
            f = await quillmoss.open_async(path, "rb")
            data = await f.read()
            await f.close()
            return data

        for _ in range(50):
            assert asyncio.run(once()) == b"x" * 100


class TestCleanup:
    def test_file_bound_before_cleanup_keeps_working(self, run_python: RunPython) -> None:
        result = run_python(
            """
            import asyncio, os, tempfile, quillmoss
            path = os.path.join(tempfile.mkdtemp(), "f")
            with open(path, "wb") as out:
                out.write(b"0123456789")

            async def main():
                f = quillmoss.AsyncFile(path, "r+b")
                assert await f.read(4) == b"0123"
                quillmoss.cleanup()
                assert await asyncio.wait_for(f.read(4), 5) == b"4567"
                assert await asyncio.wait_for(f.write(b"ab"), 5) == 2
                quillmoss.cleanup()
                quillmoss.cleanup()
                g = await asyncio.wait_for(quillmoss.open_async(path), 5)
                assert await asyncio.wait_for(g.read(), 5) == b"01234567ab"
                print("ok")

            asyncio.run(main())
            """
        )
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == "ok"

    def test_cleanup_stops_native_threads_and_releases_the_loop(
        self, run_python: RunPython
    ) -> None:
        result = run_python(
            """
            import asyncio, os, sys, tempfile, quillmoss

            def native_threads():
                # io_uring's own kernel workers show up as tasks too and
                # leave on their own schedule: count only threads we own.
                names = [open(f"/proc/self/task/{t}/comm").read().strip()
                         for t in os.listdir("/proc/self/task")]
                return sorted(n for n in names if not n.startswith("iou-"))

            path = os.path.join(tempfile.mkdtemp(), "f")
            with open(path, "wb") as out:
                out.write(b"x" * 1000)
            before = native_threads()
            loop = asyncio.new_event_loop()
            refs_before = sys.getrefcount(loop)

            async def use():
                f = await quillmoss.open_async(path)
                await f.read()
                await f.close()

            loop.run_until_complete(use())
            assert len(native_threads()) > len(before)
            quillmoss.cleanup()
            assert native_threads() == before, (native_threads(), before)
            assert sys.getrefcount(loop) == refs_before, (sys.getrefcount(loop), refs_before)
            loop.close()
            print("ok")
            """
        )
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == "ok"

    def test_exit_with_operations_in_flight(self, run_python: RunPython) -> None:
        result = run_python(
            """
            import asyncio, os, quillmoss
            r, w = os.pipe()

            async def main():
                f = quillmoss.AsyncFile(r, "rb", False)
                pending = [f.read(1) for _ in range(3)]
                await asyncio.sleep(0.05)

            asyncio.run(main())
            """
        )
        assert result.returncode == 0, result.stderr
