"""Programs that treat the library roughly: they exit with loops still busy
on other threads, call cleanup() while transfers run, recycle descriptor
numbers the library was given, and close loops with reads in flight.

Each scenario runs in child interpreters (they inherit any seccomp filter,
so the worker-pool run exercises the pool). A child fails its test when it
hangs, dies of a signal, exits non-zero or writes anything at all on stderr:
the library must stay silent, whatever the program does."""

import contextlib
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time
from typing import Protocol

import pytest

# AddressSanitizer builds run several times slower: fewer repetitions, more
# patience.
SANITIZED = os.environ.get("QUILLMOSS_SANITIZED") == "1"
SLOWDOWN = 2 if SANITIZED else 1


def repetitions(count: int) -> int:
    return max(1, count // 2) if SANITIZED else count


EXIT_RUNS = repetitions(20)  # per variant and loop kind
ABANDON_RUNS = repetitions(4)  # per way of abandoning the loop and loop kind
STORM_RUNS = repetitions(3)  # cleanup storm children per loop kind
STORM_CLEANUPS = 300  # cleanup() calls in a row in each storm
REUSE_ROUNDS = 20  # queued-write rounds in one child
CHILDREN_AT_ONCE = 4

EXIT_GRACE = 2.0 * SLOWDOWN  # from the child's last line to its exit
SLOWEST_CLEANUP = 3.0 * SLOWDOWN
CHILD_TIMEOUT = 30.0 * SLOWDOWN
# Kept of the test's own timeout to kill a hung child and report it.
REPORT_MARGIN = 8.0
MARKER = "main-done"

LOOP_KINDS = ["asyncio", "uvloop"]

# Shared by every child program: argv[1] is the loop kind, the rest is the
# scenario's own.
PRELUDE = """
import asyncio, errno, faulthandler, gc, os, signal, sys, tempfile, threading, time
import quillmoss
from quillmoss import AsyncFile

KIND = sys.argv[1]
# A run given up as hung is asked for its stacks first.
faulthandler.register(signal.SIGUSR1, all_threads=True)
if KIND == "uvloop":
    import uvloop
SLOW = 2 if os.environ.get("QUILLMOSS_SANITIZED") == "1" else 1
WORKDIR = tempfile.mkdtemp(dir=".")


def new_loop():
    return uvloop.new_event_loop() if KIND == "uvloop" else asyncio.new_event_loop()


def run(coroutine):
    with asyncio.Runner(loop_factory=new_loop) as runner:
        return runner.run(coroutine)


def make_file(data, name):
    path = os.path.join(WORKDIR, name)
    with open(path, "wb") as out:
        out.write(data)
    return path


def descriptor_closed(fd):
    try:
        os.fstat(fd)
    except OSError as error:
        assert error.errno == errno.EBADF, error
        return True
    return False


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def completion_threads():
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                names.append(comm.read().strip())
        except OSError:
            pass  # a thread that just ended
    return names.count("quillmoss-uring")
"""


def signal_group(leader: int, number: int) -> None:
    with contextlib.suppress(ProcessLookupError):  # every process of it has ended
        os.killpg(leader, number)


class Child:
    """One child interpreter, watched from its own thread so that the moment
    it exits is taken as it happens, not when the parent gets round to it."""

    def __init__(self, code: str, args: tuple[str, ...], cwd: pathlib.Path) -> None:
        self.args = args
        self.proc = subprocess.Popen(
            [sys.executable, "-c", code, *args],
            cwd=cwd,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            # Its own process group: a hang may be in a process it forked,
            # which holds the same pipes and must go with it.
            start_new_session=True,
        )
        self.lines: list[str] = []
        self.stderr = ""
        self.marked: float | None = None
        self.ended: float | None = None
        self.hung = False
        self.watcher = threading.Thread(target=self._watch, daemon=True)
        self.watcher.start()

    def _watch(self) -> None:
        # Both are pipes: the child was started with PIPE for each.
        assert self.proc.stdout is not None and self.proc.stderr is not None
        stderr = self.proc.stderr

        def read_stderr() -> None:
            self.stderr = stderr.read()

        stderr_reader = threading.Thread(target=read_stderr, daemon=True)
        stderr_reader.start()
        for line in self.proc.stdout:
            if line.rstrip("\n") == MARKER and self.marked is None:
                self.marked = time.monotonic()
            self.lines.append(line)
        self.proc.wait()
        self.ended = time.monotonic()
        stderr_reader.join()

    def finish(self, deadline: float) -> None:
        self.watcher.join(max(0.0, deadline - time.monotonic()))
        if self.watcher.is_alive():
            self.hung = True
            # Every process of the group writes its threads' stacks on the
            # pipe (the prelude's faulthandler) before it is killed.
            signal_group(self.proc.pid, signal.SIGUSR1)
            time.sleep(1.0)
            signal_group(self.proc.pid, signal.SIGKILL)
            self.watcher.join()

    @property
    def stdout(self) -> str:
        return "".join(self.lines)

    @property
    def exit_delay(self) -> float | None:
        """Seconds from the marker line to the process's end."""
        if self.marked is None:
            return None
        assert self.ended is not None, "the child has not been finished"
        return self.ended - self.marked

    def fault(self) -> str | None:
        if self.hung:
            what = "hung"
        elif self.proc.returncode != 0:
            what = f"exit status {self.proc.returncode}"
        elif self.stderr:
            what = "wrote on stderr"
        else:
            return None
        return (
            f"{what} (args {self.args})\n--- stdout ---\n{self.stdout[-2000:]}"
            f"\n--- stderr ---\n{self.stderr[-4000:]}"
        )


class Children(Protocol):
    """``children``: runs a program in child interpreters; the finished children."""

    def __call__(
        self, program: str, *args: str, runs: int = 1, timeout: float = CHILD_TIMEOUT
    ) -> list[Child]: ...


def give_up_moment(request: pytest.FixtureRequest) -> float:
    """The moment a child must be given up by so that its hang is reported
    as such, with its output, before the test's own timeout ends the run."""
    marker = request.node.get_closest_marker("timeout")
    limit = (
        float(marker.args[0])
        if marker and marker.args
        else float(request.config.getini("timeout") or 0)
    )
    if limit <= 0:
        return float("inf")
    return time.monotonic() + limit - REPORT_MARGIN


@pytest.fixture
def children(tmp_path: pathlib.Path, request: pytest.FixtureRequest) -> Children:
    """Runs a program (after the prelude) `runs` times, a few at once; every
    run must end in time with status 0 and an empty stderr. Stops at the
    first batch with a failure. Returns the finished children."""
    give_up_by = give_up_moment(request)

    def runner(
        program: str, *args: str, runs: int = 1, timeout: float = CHILD_TIMEOUT
    ) -> list[Child]:
        code = textwrap.dedent(PRELUDE) + textwrap.dedent(program)
        done: list[Child] = []
        for start in range(0, runs, CHILDREN_AT_ONCE):
            batch = [
                Child(code, args, tmp_path) for _ in range(min(CHILDREN_AT_ONCE, runs - start))
            ]
            deadline = min(time.monotonic() + timeout, give_up_by)
            for child in batch:
                child.finish(deadline)
            done += batch
            faults = [fault for fault in map(Child.fault, done) if fault]
            if faults:
                pytest.fail(f"{len(faults)} of {len(done)} runs failed; the first one {faults[0]}")
        return done

    return runner


def slowest_exit(runs: list[Child]) -> float:
    """The longest time from a child's marker line to its exit; a child
    without the marker never got to the end of its program."""
    delays = []
    for child in runs:
        delay = child.exit_delay
        assert delay is not None, f"no {MARKER!r} line (args {child.args}):\n{child.stdout[-2000:]}"
        delays.append(delay)
    return max(delays)


EXIT_PROGRAM = """
VARIANT = sys.argv[2]
smalls = [make_file(bytes([i]) * 4096, f"small{i}") for i in range(8)]
big_data = os.urandom(1 << 20)
big = make_file(big_data, "big")
progress = [0, 0]
errors = []
exiting = False
pipes = []  # the write ends stay open: the reads never see an end


async def setback(error):
    # Once main has returned the interpreter is on its way out, anything may fail:
    # the worker carries on, and only the library may make itself heard.
    if not exiting:
        errors.append(repr(error))
    await asyncio.sleep(0.001)


async def open_read_close(index):
    while True:
        for i, path in enumerate(smalls):
            try:
                f = await quillmoss.open_async(path)
                try:
                    data = await f.read()
                finally:
                    await f.close()
                if data != bytes([i]) * 4096 and not exiting:
                    errors.append(f"{path} read back wrong")
                progress[index] += 1
            except Exception as error:
                await setback(error)


async def reads_in_flight(index):
    f = AsyncFile(big)

    async def reader(slot):
        # Mostly above 64 KiB, so that they are real transfers, not reads
        # served from the page cache on the spot.
        size = 4096 if slot % 4 == 0 else 131072
        n = slot
        while True:
            offset = (n % 8) * 131072
            n += 1
            try:
                data = await f.read_at(offset, size)
                if data != big_data[offset:offset + size] and not exiting:
                    errors.append(f"read_at({offset}, {size}) read back wrong")
                progress[index] += 1
            except Exception as error:
                await setback(error)

    await asyncio.gather(*(reader(slot) for slot in range(16)))


async def pipe_read(index):
    r, w = os.pipe()
    pipes.append((r, w))
    f = AsyncFile(r, "rb")
    while True:
        try:
            read = f.read(1)
            progress[index] += 1
            data = await read
            if not exiting:
                errors.append(f"a pipe nobody writes to gave {data!r}")
        except Exception as error:
            await setback(error)


WORK = {
    "open-read-close": open_read_close,
    "read-at-in-flight": reads_in_flight,
    "pipe-read": pipe_read,
}


def forever(index):
    loop = new_loop()
    task = loop.create_task(WORK[VARIANT](index))  # held here for good
    loop.run_forever()


def until_complete(index):
    loop = new_loop()
    loop.run_until_complete(WORK[VARIANT](index))


for index, body in enumerate((forever, until_complete)):
    threading.Thread(target=body, args=(index,), daemon=True).start()
time.sleep(0.5)
assert wait_until(lambda: all(progress), 10 * SLOW), progress
assert not errors, errors
exiting = True
print("main-done", flush=True)
"""


@pytest.mark.parametrize("variant", ["open-read-close", "read-at-in-flight", "pipe-read"])
@pytest.mark.parametrize("loop_kind", LOOP_KINDS)
def test_exit_with_busy_daemon_loops_is_silent_and_prompt(
    children: Children, loop_kind: str, variant: str
) -> None:
    runs = children(EXIT_PROGRAM, loop_kind, variant, runs=EXIT_RUNS, timeout=20 * SLOWDOWN)
    slowest = slowest_exit(runs)
    assert slowest < EXIT_GRACE, f"the slowest exit took {slowest:.2f} s after main returned"


ABANDON_PROGRAM = """
ENDING = sys.argv[2]
data = os.urandom(1 << 20)
path = make_file(data, "data")
r, w = os.pipe()
loop = new_loop()


async def start():
    pipe = AsyncFile(r, "rb")
    f = AsyncFile(path, "r+b")
    return [
        pipe.read(1),
        *(f.read_at(i * 131072, 131072) for i in range(8)),
        f.write_at(0, b"x" * 100_000),
        f.flush(),
        quillmoss.open_async(path),
    ]


pending = loop.run_until_complete(start())
loop.run_until_complete(asyncio.sleep(0.01))
assert not pending[0].done()
if ENDING == "closed":
    loop.close()
print("main-done", flush=True)
"""


@pytest.mark.parametrize("ending", ["left-open", "closed"])
@pytest.mark.parametrize("loop_kind", LOOP_KINDS)
def test_exit_with_operations_in_flight_on_an_abandoned_loop(
    children: Children, loop_kind: str, ending: str
) -> None:
    runs = children(ABANDON_PROGRAM, loop_kind, ending, runs=ABANDON_RUNS, timeout=20 * SLOWDOWN)
    slowest = slowest_exit(runs)
    assert slowest < EXIT_GRACE, f"the slowest exit took {slowest:.2f} s after main returned"


CLEANUP_FAILS_PENDING_PROGRAM = """
WHERE = sys.argv[2]
r, w = os.pipe()


async def pending_read(after_submitting):
    f = AsyncFile(r, "rb")
    read = f.read(1)
    await asyncio.sleep(0.05)
    after_submitting()
    try:
        data = await asyncio.wait_for(read, 2 * SLOW)
    except RuntimeError as error:
        return str(error)
    return f"the read gave {data!r}"


if WHERE == "same-loop":
    outcome = [run(pending_read(quillmoss.cleanup))]
else:
    submitted = threading.Event()
    outcome = []
    loop_thread = threading.Thread(
        target=lambda: outcome.append(run(pending_read(submitted.set))), daemon=True
    )
    loop_thread.start()
    assert submitted.wait(5 * SLOW)
    quillmoss.cleanup()
    loop_thread.join(5 * SLOW)
    assert not loop_thread.is_alive(), "the loop thread still waits for its read"
assert outcome and "cleanup" in outcome[0], outcome
"""


@pytest.mark.parametrize("where", ["same-loop", "other-thread"])
@pytest.mark.parametrize("loop_kind", LOOP_KINDS)
def test_cleanup_fails_a_blocked_read(children: Children, loop_kind: str, where: str) -> None:
    children(CLEANUP_FAILS_PENDING_PROGRAM, loop_kind, where)


FILES_SURVIVE_CLEANUP_PROGRAM = """
WHERE, OWNERSHIP = sys.argv[2:4]
data = os.urandom(300_000)
path = make_file(data, "data")


async def use(between):
    if OWNERSHIP == "owned":
        f = await quillmoss.open_async(path)
    else:
        f = AsyncFile(os.open(path, os.O_RDONLY), "rb", owns_fd=False)
    fd = f.fileno()
    assert await f.read(100_000) == data[:100_000]
    await between()
    assert await asyncio.wait_for(f.read(), 5 * SLOW) == data[100_000:]
    assert await asyncio.wait_for(f.read_at(7, 10), 5 * SLOW) == data[7:17]
    await asyncio.wait_for(f.close(), 5 * SLOW)
    # Only a descriptor the file owns goes with it.
    assert descriptor_closed(fd) == (OWNERSHIP == "owned"), fd


if WHERE == "same-loop":
    async def between():
        quillmoss.cleanup()

    run(use(between))
else:
    bound, cleaned = threading.Event(), threading.Event()

    async def between():
        bound.set()
        while not cleaned.is_set():
            await asyncio.sleep(0.005)

    errors = []

    def loop_thread():
        try:
            run(use(between))
        except BaseException as error:
            errors.append(repr(error))

    thread = threading.Thread(target=loop_thread, daemon=True)
    thread.start()
    assert bound.wait(5 * SLOW)
    quillmoss.cleanup()
    cleaned.set()
    thread.join(20 * SLOW)
    assert not thread.is_alive(), "the file is stuck after cleanup"
    assert not errors, errors
"""


@pytest.mark.parametrize("ownership", ["owned", "adopted"])
@pytest.mark.parametrize("where", ["same-loop", "other-thread"])
@pytest.mark.parametrize("loop_kind", LOOP_KINDS)
def test_files_opened_before_cleanup_read_on_and_close(
    children: Children, loop_kind: str, where: str, ownership: str
) -> None:
    children(FILES_SURVIVE_CLEANUP_PROGRAM, loop_kind, where, ownership)


STREAM_AFTER_CLEANUP_PROGRAM = """
async def scenario():
    read_fd, write_fd = os.pipe()
    f = AsyncFile(read_fd, "rb", owns_fd=True)
    waiting = [f.read(5), f.read(5)]  # one waits on the pipe, one behind it
    await asyncio.sleep(0.05)
    cleaner = threading.Thread(target=quillmoss.cleanup)
    cleaner.start()
    while cleaner.is_alive():
        await asyncio.sleep(0.01)
    for future in waiting:
        try:
            await future
        except RuntimeError:
            pass
    # The withdrawn reads took nothing: the next read gets the next bytes.
    fresh = f.read(100)
    os.write(write_fd, b"11111")
    assert await asyncio.wait_for(fresh, 5 * SLOW) == b"11111"
    os.close(write_fd)
    await f.close()


for _ in range(3):
    run(scenario())
"""


@pytest.mark.parametrize("loop_kind", LOOP_KINDS)
def test_reads_withdrawn_by_cleanup_leave_the_stream_to_the_next_read(
    children: Children, loop_kind: str
) -> None:
    children(STREAM_AFTER_CLEANUP_PROGRAM, loop_kind)


QUEUED_AFTER_CLEANUP_PROGRAM = """
settled_on = []


class Watched(asyncio.Future):
    def set_result(self, value):
        settled_on.append(threading.current_thread().name)
        super().set_result(value)


if KIND == "uvloop":
    class Loop(uvloop.Loop):
        def create_future(self):
            return Watched(loop=self)
else:
    class Loop(asyncio.SelectorEventLoop):
        def create_future(self):
            return Watched(loop=self)


async def scenario():
    read_fd, write_fd = os.pipe()
    f = AsyncFile(read_fd, "rb", owns_fd=True)
    first = f.read(10)  # waits on the empty pipe
    await asyncio.sleep(0.05)
    cleaner = threading.Thread(target=quillmoss.cleanup, name="cleaner")
    cleaner.start()
    await asyncio.sleep(0.05)  # cleanup() waits for the requests in flight
    # Binds afresh and waits behind `first`, which cleanup() withdrew and
    # which ends (the bytes arrive) while cleanup() still waits for it.
    second = f.read(10)
    os.write(write_fd, b"x" * 20)
    began = time.monotonic()
    done, _ = await asyncio.wait({second}, timeout=5 * SLOW)
    waited = time.monotonic() - began
    cleaner.join()
    if first.done():
        first.exception()
    os.close(write_fd)
    await f.close()
    assert done, "the read queued behind a withdrawn one never settled"
    assert "cleaner" not in settled_on, "settled on the thread that called cleanup()"
    assert waited < 2 * SLOW, f"the loop was not woken for {waited:.2f} s"


for _ in range(3):
    with asyncio.Runner(loop_factory=Loop) as runner:
        runner.run(scenario())
"""


@pytest.mark.parametrize("loop_kind", LOOP_KINDS)
def test_a_read_queued_behind_one_cleanup_withdrew_settles_on_its_loop(
    children: Children, loop_kind: str
) -> None:
    children(QUEUED_AFTER_CLEANUP_PROGRAM, loop_kind)


STORM_PROGRAM = """
CLEANUPS = int(sys.argv[2])
shared_data = os.urandom(1 << 20)
shared = make_file(shared_data, "shared")
stop = threading.Event()
progress = [0, 0]
failed_by_cleanup = [0, 0]
errors = []


async def settle(index, operation):
    # Every future completes: with its result, or failed by a cleanup.
    try:
        return True, await asyncio.wait_for(operation, 10 * SLOW)
    except RuntimeError as error:
        if "cleanup" not in str(error):
            raise
        failed_by_cleanup[index] += 1
        return False, None
    except asyncio.TimeoutError:
        errors.append(f"worker {index}: an operation never completed")
        return False, None


async def keep_reading(index, f):
    n = 0
    while not stop.is_set():
        offset = (n % 8) * 131072
        n += 1
        ok, data = await settle(index, f.read_at(offset, 131072))
        assert not ok or data == shared_data[offset:offset + 131072], offset


async def cycle(index, n):
    payload = n.to_bytes(4, "little") * 5000
    ok, f = await settle(index, quillmoss.open_async(os.path.join(WORKDIR, f"own{index}"), "w+b"))
    if not ok:
        return
    try:
        ok, written = await settle(index, f.write(payload))
        if ok:
            assert written == len(payload), written
            ok, back = await settle(index, f.read_at(0))
            # A write of an earlier round (a number other than n) landing
            # after its file was closed shows here.
            assert not ok or back == payload, (n, len(back), int.from_bytes(back[:4], "little"))
    finally:
        await settle(index, f.close())
    progress[index] += 1


async def worker(index):
    f = AsyncFile(shared)
    readers = [asyncio.ensure_future(keep_reading(index, f)) for _ in range(4)]
    n = 0
    while not stop.is_set():
        await cycle(index, n)
        n += 1
    await asyncio.gather(*readers)
    await settle(index, f.close())


def loop_thread(index):
    try:
        run(worker(index))
    except BaseException as error:
        errors.append(f"worker {index}: {error!r}")


threads = [threading.Thread(target=loop_thread, args=(i,), daemon=True) for i in range(2)]
for thread in threads:
    thread.start()
assert wait_until(lambda: all(progress) or errors, 10 * SLOW), progress
slowest = 0.0
for _ in range(CLEANUPS):
    began = time.monotonic()
    quillmoss.cleanup()
    slowest = max(slowest, time.monotonic() - began)
# Both loops get going again after the storm.
after = list(progress)
recovered = wait_until(lambda: all(p > a for p, a in zip(progress, after)) or errors, 10 * SLOW)
stop.set()
for thread in threads:
    thread.join(15 * SLOW)
assert not errors, errors
assert recovered, (after, progress)
assert not any(thread.is_alive() for thread in threads), (
    "a worker waits on a future that never ends"
)
print(f"{slowest} {failed_by_cleanup}")
"""


@pytest.mark.parametrize("loop_kind", LOOP_KINDS)
def test_cleanup_storm_under_busy_loops(children: Children, loop_kind: str) -> None:
    runs = children(
        STORM_PROGRAM, loop_kind, str(STORM_CLEANUPS), runs=STORM_RUNS, timeout=60 * SLOWDOWN
    )
    slowest = max(float(child.stdout.split()[0]) for child in runs)
    assert slowest < SLOWEST_CLEANUP, f"a cleanup() call took {slowest:.2f} s"


CLOSED_ADOPTED_PROGRAM = """
path_a = make_file(b"A" * 100, "a")
B = b"the other file's bytes"
path_b = make_file(B, "b")


async def main():
    fd = os.open(path_a, os.O_RDWR)
    f = AsyncFile(fd, "r+b", owns_fd=False)
    assert await f.read(1) == b"A"
    await f.close()
    assert f.fileno() == fd
    os.close(fd)
    reused = os.open(path_b, os.O_RDWR)
    if reused != fd:
        print("number-not-reused")
        return
    operations = [
        # name, call, what it may give instead of the closed-file error
        ("truncate", lambda: f.truncate(0), None),
        ("seek", lambda: f.seek(0, 2), int),
        ("tell", lambda: f.tell(), int),
        ("write", lambda: f.write(b"FOREIGN"), None),
        ("write_at", lambda: f.write_at(0, b"FOREIGN"), None),
        ("read", lambda: f.read(4), None),
        ("read_at", lambda: f.read_at(0, 4), None),
    ]
    wrong = []
    for name, call, allowed in operations:
        try:
            result = await asyncio.wait_for(call(), 5 * SLOW)
        except ValueError as error:
            if str(error) != "I/O operation on closed file.":
                wrong.append(f"{name} raised {error!r}")
        except Exception as error:
            wrong.append(f"{name} raised {error!r}")
        else:
            if allowed is None or not isinstance(result, allowed):
                wrong.append(f"{name} worked on the closed file and gave {result!r}")
    # Whatever went wrong above, the other file must not have felt it.
    with open(path_b, "rb") as check:
        after = check.read()
    position = os.lseek(reused, 0, os.SEEK_CUR)
    assert not wrong and after == B and position == 0, (wrong, after, position)
    assert f.fileno() == fd
    print("checked")


run(main())
"""


@pytest.mark.parametrize("loop_kind", LOOP_KINDS)
def test_closed_adopted_file_leaves_a_reused_number_alone(
    children: Children, loop_kind: str
) -> None:
    (child,) = children(CLOSED_ADOPTED_PROGRAM, loop_kind)
    if child.stdout.strip() == "number-not-reused":
        pytest.skip("the descriptor number was not handed out again")
    assert child.stdout.strip() == "checked"


QUEUED_WRITE_PROGRAM = """
ROUNDS = int(sys.argv[2])
quillmoss.configure({"io_worker_count": 1, "close_timeout_ms": 50})
A = b"a" * 64
B = b"b-file: nobody writes here"


async def one_round(i):
    path_a, path_b = make_file(A, f"a{i}"), make_file(B, f"b{i}")
    r, w = os.pipe()
    # On the worker pool this read holds the only worker, so the write
    # below waits in the queue past the close; the ring needs no worker for
    # it and the round only checks the outcome.
    blocker = AsyncFile(r, "rb")
    held = blocker.read(1)
    fd = os.open(path_a, os.O_RDWR)
    f = AsyncFile(fd, "r+b", owns_fd=False)
    queued = f.write(b"FOREIGN")
    await f.close()  # gives up waiting after 50 ms
    os.close(fd)
    other = os.open(path_b, os.O_RDWR)
    os.write(w, b"x")
    assert await asyncio.wait_for(held, 5 * SLOW) == b"x"
    try:
        await asyncio.wait_for(queued, 5 * SLOW)
    except asyncio.TimeoutError:
        raise AssertionError("the queued write never completed")
    except (ValueError, OSError):
        pass
    with open(path_b, "rb") as check:
        assert check.read() == B, f"round {i}: the write reached the next file with that number"
    with open(path_a, "rb") as check:
        assert check.read() in (A, b"FOREIGN" + A[7:]), i
    await blocker.close()
    for descriptor in (other, r, w):
        os.close(descriptor)
    return other == fd


async def main():
    reused = 0
    for i in range(ROUNDS):
        reused += await one_round(i)
    print(reused)


run(main())
"""


@pytest.mark.parametrize("loop_kind", LOOP_KINDS)
def test_write_queued_behind_a_busy_pool_never_reaches_a_reused_number(
    children: Children, loop_kind: str
) -> None:
    (child,) = children(QUEUED_WRITE_PROGRAM, loop_kind, str(REUSE_ROUNDS))
    if int(child.stdout) == 0:
        pytest.skip("the descriptor number was never handed out again")


CLOSED_LOOP_PROGRAM = """
THEN = sys.argv[2]
uring = quillmoss.get_backend_info()["backend"] == "io_uring"
r, w = os.pipe()
pipe_link = os.readlink(f"/proc/self/fd/{r}")


def links():
    found = []
    for name in os.listdir("/proc/self/fd"):
        try:
            found.append(os.readlink(f"/proc/self/fd/{name}"))
        except OSError:
            pass  # the listing's own descriptor
    return found


def ring_count():
    return links().count("anon_inode:[io_uring]")


# libuv may keep a ring of its own for each loop: count what one loop holds
# before the library is involved.
probe = new_loop()
RINGS_PER_LOOP = ring_count()
probe.close()


def leftovers(running_loops=0):
    # The pipe is known by its inode, so a recycled number cannot pass for
    # it: only our own write end may still hold it.
    return {
        "pipe ends": links().count(pipe_link) - (1 if w is not None else 0),
        "rings": ring_count() - running_loops * RINGS_PER_LOOP,
        "completion threads": completion_threads(),
    }


loop = new_loop()


async def start():
    f = AsyncFile(r, "rb", owns_fd=True)
    read = f.read(1)
    await asyncio.sleep(0.05)
    return f, read


f, read = loop.run_until_complete(start())
loop.stop()
loop.close()
del f, read
gc.collect()

if not uring:
    # A pool worker blocked in read() only returns once the pipe ends.
    os.close(w)
    w = None


def clean(rings):
    return {"pipe ends": 0, "rings": rings, "completion threads": rings}


if THEN == "nothing":
    assert wait_until(lambda: leftovers() == clean(0), 5 * SLOW), leftovers()
else:
    # Above 64 KiB, so that the read needs this loop's ring.
    other = make_file(b"o" * 200_000, "other")

    async def use_another_file():
        g = await quillmoss.open_async(other)
        assert await g.read() == b"o" * 200_000
        # While this loop runs, its own ring is the only one allowed.
        expected = clean(1 if uring else 0)
        deadline = time.monotonic() + 5 * SLOW
        while leftovers(1) != expected and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        assert leftovers(1) == expected, (leftovers(1), RINGS_PER_LOOP)
        await g.close()

    run(use_another_file())
"""


@pytest.mark.parametrize("then", ["nothing", "another-loop"])
@pytest.mark.parametrize("loop_kind", LOOP_KINDS)
def test_loop_closed_with_a_pipe_read_in_flight_leaves_nothing_behind(
    children: Children, loop_kind: str, then: str
) -> None:
    children(CLOSED_LOOP_PROGRAM, loop_kind, then)


COLLECTED_LOOP_PROGRAM = """
import warnings
warnings.simplefilter("ignore", ResourceWarning)  # the loop is dropped unclosed on purpose


def descriptors():
    return len(os.listdir("/proc/self/fd"))


probe = new_loop()
probe.close()
del probe
gc.collect()
baseline = descriptors()
data = make_file(b"d" * 200_000, "data")


async def use():
    f = AsyncFile(data)
    assert await f.read() == b"d" * 200_000
    await f.close()


loop = new_loop()
loop.run_until_complete(use())
del loop  # never closed: the library must not be what keeps it alive
gc.collect()
assert wait_until(lambda: completion_threads() == 0 and descriptors() == baseline, 5 * SLOW), (
    completion_threads(), descriptors(), baseline)
"""


# asyncio only: a uvloop loop that has run is kept alive by its own libuv
# handles until it is closed, with or without this library.
def test_loop_collected_unclosed_takes_its_ring_and_descriptors_with_it(children: Children) -> None:
    children(COLLECTED_LOOP_PROGRAM, "asyncio")


NEW_LOOP_AFTER_CLOSED_LOOPS_PROGRAM = """
# Loops closed with a pipe read in flight each leave a ring to drain. A new
# loop's first call retires them, but must not wait for their rings: that
# would block the new loop.
r, w = os.pipe()


async def pending_read():
    f = AsyncFile(r, "rb")
    read = f.read(1)
    await asyncio.sleep(0)
    return f, read


loops = [new_loop() for _ in range(10)]
kept = [loop.run_until_complete(pending_read()) for loop in loops]
for loop in loops:
    loop.close()


async def first_call():
    began = time.monotonic()
    tell = AsyncFile(r, "rb").tell()
    blocked = time.monotonic() - began
    await tell
    return blocked


blocked = run(first_call())
assert blocked < 0.5 * SLOW, f"the first call on a new loop blocked it for {blocked:.2f} s"
"""


@pytest.mark.parametrize("loop_kind", LOOP_KINDS)
def test_closed_loops_are_retired_without_blocking_a_new_loop(
    children: Children, loop_kind: str
) -> None:
    children(NEW_LOOP_AFTER_CLOSED_LOOPS_PROGRAM, loop_kind)


LENT_NUMBERS_PROGRAM = """
import resource

# A number that is not open: adopting says nothing, every transfer fails
# with EBADF (a read must not look like the end of a file).
async def not_open():
    f = AsyncFile(987, "r+b")
    for operation in (lambda: f.read(4), lambda: f.read_at(0, 4),
                      lambda: f.readinto(bytearray(4)), lambda: f.write(b"x")):
        try:
            await operation()
        except OSError as error:
            assert error.errno == errno.EBADF, error
        else:
            raise AssertionError("a transfer on a number that is not open succeeded")

run(not_open())

# No number left for the library's own copy: adopting fails at once, like
# os.dup would, instead of handing out a file that reads as empty. (Not
# under the sanitizers: their runtime itself needs descriptors to check the
# exception object's type, and fails without them.)
if SLOW == 1:
    path = make_file(b"A" * 100, "lent")
    fd = os.open(path, os.O_RDONLY)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (fd + 1, hard))
    try:
        AsyncFile(fd, "rb")
    except OSError as error:
        assert error.errno == errno.EMFILE, error
    else:
        raise AssertionError("adopting with no descriptor left succeeded")
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert os.pread(fd, 4, 0) == b"AAAA"  # the caller's number is untouched
"""


@pytest.mark.parametrize("loop_kind", LOOP_KINDS)
def test_lent_numbers_that_cannot_be_used_fail_plainly(children: Children, loop_kind: str) -> None:
    children(LENT_NUMBERS_PROGRAM, loop_kind)


FORK_PROGRAM = """
# A child forked while the parent has work in flight, on its loop thread or
# beside a daemon loop, exits at once and silently, and the parent's
# futures keep arriving afterwards.
WHERE = sys.argv[2]
path = make_file(b"", "forked")
stop = threading.Event()


async def daemon_work():
    f = AsyncFile(make_file(os.urandom(1 << 20), "busy"))
    while not stop.is_set():
        await asyncio.gather(*(f.read_at(i * 131072, 131072) for i in range(8)))


def wait_for_child(pid):
    began = time.monotonic()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 3, status
    return time.monotonic() - began


async def main():
    f = await quillmoss.open_async(path, "w+b")
    writes = [f.write_at(i * 10, b"w" * 10) for i in range(100)]
    pid = os.fork()
    if pid == 0:
        sys.exit(3)  # through the interpreter's whole exit, on the loop's thread
    took = wait_for_child(pid)
    assert took < 2 * SLOW, f"the child took {took:.2f} s to exit"
    await asyncio.wait_for(asyncio.gather(*writes, f.write_at(0, b"after")), 5 * SLOW)
    await f.close()


if WHERE == "beside-a-daemon-loop":
    threading.Thread(target=lambda: run(daemon_work()), daemon=True).start()
    time.sleep(0.2)
    pid = os.fork()
    if pid == 0:
        sys.exit(3)
    took = wait_for_child(pid)
    assert took < 2 * SLOW, f"the child took {took:.2f} s to exit"
run(main())
stop.set()
with open(path, "rb") as written:
    assert written.read(5) == b"after"
"""


@pytest.mark.skipif(
    SANITIZED,
    reason="this address sanitizer's allocator is not locked across fork(): a child forked "
    "while workers allocate can deadlock inside it",
)
@pytest.mark.parametrize("where", ["on-the-loop-thread", "beside-a-daemon-loop"])
@pytest.mark.parametrize("loop_kind", LOOP_KINDS)
def test_fork_child_exit_leaves_the_parent_working(
    children: Children, loop_kind: str, where: str
) -> None:
    # The child's stderr is the parent's: a leak report or an error printed
    # by the child fails the run too.
    children(FORK_PROGRAM, loop_kind, where, runs=repetitions(4))


LOOP_ENDS_AFTER_CLEANUP_PROGRAM = """
# Another thread's cleanup() lands in the loop's very last iteration: the
# loop stops and is closed before it runs what the cleanup left it to do.
# Nothing of the library may stay open.


def eventfds():
    count = 0
    for name in os.listdir("/proc/self/fd"):
        try:
            count += "eventfd" in os.readlink(f"/proc/self/fd/{name}")
        except OSError:
            pass  # the listing's own descriptor
    return count


path = make_file(b"", "last-iteration")
baseline = eventfds()
for _ in range(20):
    loop = new_loop()

    async def use():
        f = await quillmoss.open_async(path, "w+b")
        await f.write_at(0, b"x")
        await f.close()

    loop.run_until_complete(use())

    def cleanup_elsewhere():
        thread = threading.Thread(target=quillmoss.cleanup)
        thread.start()
        thread.join()

    loop.call_soon(loop.stop)
    loop.call_soon(cleanup_elsewhere)
    loop.run_forever()
    loop.close()
    del loop
quillmoss.cleanup()
gc.collect()
assert wait_until(lambda: eventfds() == baseline, 3 * SLOW), (eventfds(), baseline)
"""


@pytest.mark.parametrize("loop_kind", LOOP_KINDS)
def test_loop_closed_right_after_cleanup_leaves_no_descriptor(
    children: Children, loop_kind: str
) -> None:
    children(LOOP_ENDS_AFTER_CLEANUP_PROGRAM, loop_kind)


FILE_ON_ITS_LOOP_PROGRAM = """
# A program keeps a file where its own loop holds it (an attribute, a
# closure, a task): the file must not keep the loop alive, or neither is
# ever collected and the file's descriptor stays open for good.
import weakref

path = make_file(b"", "kept")
baseline = len(os.listdir("/proc/self/fd"))
collected = []
for _ in range(20):
    loop = new_loop()

    async def keep_on_loop():
        f = await quillmoss.open_async(path, "r+b")
        await f.write_at(0, b"x")
        asyncio.get_running_loop().kept_file = f

    loop.run_until_complete(keep_on_loop())
    loop.close()
    collected.append(weakref.ref(loop))
    del loop
gc.collect()
assert all(ref() is None for ref in collected), sum(ref() is not None for ref in collected)
assert wait_until(lambda: len(os.listdir("/proc/self/fd")) <= baseline + 2, 3 * SLOW), (
    len(os.listdir("/proc/self/fd")), baseline)
"""


# asyncio only: a uvloop loop that has run is kept alive by its own libuv
# handles, with or without this library.
def test_a_file_held_by_its_loop_lets_both_be_collected(children: Children) -> None:
    children(FILE_ON_ITS_LOOP_PROGRAM, "asyncio")
