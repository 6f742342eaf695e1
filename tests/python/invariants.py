"""What every test must leave as it found it, checked after each one.

A test fails at teardown when it left behind:

* a thread it started: Python threads (``threading.enumerate``) and native
  ones (``/proc/self/task``, counted by name). The library's process-wide
  threads (its workers, the batch thread, the closing thread, the stream
  waiter) may stay: they serve every loop and start again on demand. A
  loop's io_uring thread may not: it goes with its loop. The kernel's own
  io_uring workers (``iou-*``) go with their ring, whose descriptor is
  checked;
* a descriptor: ``/proc/self/fd`` compared by number and target. The one
  pair the library keeps for the process, the stream waiter's epoll
  instance with its wake-up eventfd, is learnt the first time it appears
  and allowed from then on; a second such pair is a leak;
* an error reported to a loop's exception handler;
* an operation still in flight, or a task still pending, when the scenario
  given to ``run`` ended.

The last two concern loops made through ``run`` (conftest.py), whose loop
factory and scenario go through ``watch_loop`` and ``settled`` here.

Descriptors and threads are let go of asynchronously: a descriptor dropped
on the loop thread is closed by the library's closing thread, a closed
loop's ring goes when the loop is collected or at the next sweep of closed
loops. So a difference is looked at again, after a garbage collection, until
it is gone or ``SETTLE_SECONDS`` passed; a test with nothing left behind
pays nothing for this.

A test that leaves something on purpose says so with a marker and a reason
(registered in pyproject.toml): ``leaves_threads``, ``leaves_descriptors``,
``reports_loop_errors``, ``leaves_operations``.
"""

from __future__ import annotations

import asyncio
import collections
import contextlib
import gc
import os
import pathlib
import threading
import time
from collections.abc import Callable, Coroutine, Generator, Iterator
from dataclasses import dataclass, field
from typing import Any, TypeVar

import pytest

import quillmoss._quillmoss as native

T = TypeVar("T")

# Threads that serve the whole process: "quillmoss-batch" names both the
# worker pool's threads and the batch thread.
PROCESS_WIDE_THREADS = frozenset({"quillmoss-batch", "quillmoss-close", "quillmoss-poll"})
KERNEL_RING_WORKER_PREFIX = "iou-"
MAIN_THREAD_NAME = pathlib.Path(f"/proc/self/task/{os.getpid()}/comm").read_text().strip()
SETTLE_SECONDS = 2.0
POLL_SECONDS = 0.01

MARKERS = {
    "leaves_threads": "threads",
    "leaves_descriptors": "descriptors",
    "reports_loop_errors": "loop errors",
    "leaves_operations": "operations",
}

_call_failed = pytest.StashKey[bool]()


@dataclass(frozen=True)
class Snapshot:
    """What the process holds at one moment."""

    descriptors: dict[int, str]
    python_threads: frozenset[threading.Thread]
    native_threads: collections.Counter[str]

    @classmethod
    def take(cls) -> Snapshot:
        return cls(open_descriptors(), frozenset(threading.enumerate()), native_thread_names())


@dataclass
class Watch:
    """What the loops of one test reported. ``run`` makes its loops through
    `watch_loop` and runs its scenarios through `settled`."""

    loop_errors: list[str] = field(default_factory=list)
    unsettled: list[str] = field(default_factory=list)

    def watch_loop(
        self, factory: Callable[[], asyncio.AbstractEventLoop]
    ) -> Callable[[], asyncio.AbstractEventLoop]:
        """`factory`, its loops reporting their errors here."""

        def make() -> asyncio.AbstractEventLoop:
            loop = factory()
            loop.set_exception_handler(self.record_loop_error)
            return loop

        return make

    def record_loop_error(self, loop: asyncio.AbstractEventLoop, context: dict[str, Any]) -> None:
        self.loop_errors.append(describe_loop_error(context))
        loop.default_exception_handler(context)  # still shown as the loop would show it

    async def settled(self, scenario: Coroutine[Any, Any, T]) -> T:
        """Runs `scenario`; then waits (bounded) for the loop's operations in
        flight to end, and notes what is still in flight or pending."""
        result = await scenario
        deadline = time.monotonic() + SETTLE_SECONDS
        outstanding = native.debug_batcher_outstanding()
        while outstanding != 0 and time.monotonic() < deadline:
            await asyncio.sleep(POLL_SECONDS)
            outstanding = native.debug_batcher_outstanding()
        if outstanding != 0:
            self.unsettled.append(f"{outstanding} operation(s) still in flight on the loop")
        current = asyncio.current_task()
        self.unsettled += [
            f"task left pending: {task!r}" for task in asyncio.all_tasks() if task is not current
        ]
        return result


def describe_loop_error(context: dict[str, Any]) -> str:
    message = str(context.get("message", "(no message)"))
    exception = context.get("exception")
    return f"{message} ({exception!r})" if exception is not None else message


@dataclass
class ProcessWide:
    """The stream waiter's epoll instance and eventfd, once seen."""

    stream_waiter: frozenset[int] | None = None


_process_wide = ProcessWide()


def open_descriptors() -> dict[int, str]:
    found: dict[int, str] = {}
    for name in os.listdir("/proc/self/fd"):
        # The listing's own descriptor is gone by now; so may be others
        # closed meanwhile by another thread.
        with contextlib.suppress(OSError):
            found[int(name)] = os.readlink(f"/proc/self/fd/{name}")
    return found


def native_thread_names() -> collections.Counter[str]:
    names: collections.Counter[str] = collections.Counter()
    for task in os.listdir("/proc/self/task"):
        with contextlib.suppress(OSError), open(f"/proc/self/task/{task}/comm") as comm:
            names[comm.read().strip()] += 1
    return names


def epoll_targets(number: int) -> set[int]:
    """The descriptors an epoll instance watches, from its fdinfo."""
    try:
        with open(f"/proc/self/fdinfo/{number}") as info:
            lines = info.read().splitlines()
    except OSError:
        return set()
    return {int(line.split()[1]) for line in lines if line.startswith("tfd:")}


def new_descriptors(before: Snapshot, now: dict[int, str]) -> dict[int, str]:
    return {
        number: target
        for number, target in now.items()
        if before.descriptors.get(number) != target
        and number not in (_process_wide.stream_waiter or ())
    }


def learn_stream_waiter(new: dict[int, str], threads: collections.Counter[str]) -> None:
    """Takes the stream waiter's pair out of `new` the first time it appears:
    an epoll instance watching a new eventfd, while the waiter's thread runs."""
    if _process_wide.stream_waiter is not None or threads["quillmoss-poll"] == 0:
        return
    for number, target in new.items():
        if target != "anon_inode:[eventpoll]":
            continue
        wakers = [
            watched
            for watched in epoll_targets(number)
            if new.get(watched) == "anon_inode:[eventfd]"
        ]
        if len(wakers) == 1:
            _process_wide.stream_waiter = frozenset({number, wakers[0]})
            del new[number], new[wakers[0]]
            return


def leftover_threads(before: Snapshot, now: Snapshot) -> list[str]:
    left = [
        f"Python thread {thread.name!r}"
        for thread in now.python_threads - before.python_threads
        if thread.is_alive()
    ]
    # A Python thread is also a native one, named like the main thread.
    counted_already = {MAIN_THREAD_NAME: len(left)}
    for name, count in sorted(now.native_threads.items()):
        if name in PROCESS_WIDE_THREADS or name.startswith(KERNEL_RING_WORKER_PREFIX):
            continue
        extra = count - before.native_threads[name] - counted_already.get(name, 0)
        if extra > 0:
            left.append(f"{extra} native thread(s) named {name!r}")
    return left


def leftovers(before: Snapshot) -> tuple[dict[int, str], list[str]]:
    now = Snapshot.take()
    new = new_descriptors(before, now.descriptors)
    learn_stream_waiter(new, now.native_threads)
    return new, leftover_threads(before, now)


def settled_leftovers(before: Snapshot) -> tuple[dict[int, str], list[str]]:
    """What is still left once the library had time to let go of it."""
    descriptors, threads = leftovers(before)
    deadline = time.monotonic() + SETTLE_SECONDS
    collected = False
    while (descriptors or threads) and time.monotonic() < deadline:
        if not collected:
            # A closed loop's record, ring and inbox go when it is collected.
            gc.collect()
            collected = True
        else:
            time.sleep(POLL_SECONDS)
        descriptors, threads = leftovers(before)
    return descriptors, threads


def opted_out(item: pytest.Item, marker: str) -> bool:
    found = item.get_closest_marker(marker)
    if found is None:
        return False
    reason = found.kwargs.get("reason") or (found.args[0] if found.args else "")
    if not reason:
        pytest.fail(f"@pytest.mark.{marker} needs a reason", pytrace=False)
    return True


def violations(item: pytest.Item, before: Snapshot, watch: Watch) -> list[str]:
    found: list[str] = []
    descriptors, threads = settled_leftovers(before)
    if descriptors and not opted_out(item, "leaves_descriptors"):
        found += [
            f"descriptor {n} left open -> {target}" for n, target in sorted(descriptors.items())
        ]
    if threads and not opted_out(item, "leaves_threads"):
        found += [f"{thread} left running" for thread in threads]
    if watch.loop_errors and not opted_out(item, "reports_loop_errors"):
        found += [f"error reported to the loop's exception handler: {e}" for e in watch.loop_errors]
    if watch.unsettled and not opted_out(item, "leaves_operations"):
        found += watch.unsettled
    return found


@pytest.hookimpl(wrapper=True, tryfirst=True)
def pytest_runtest_makereport(
    item: pytest.Item, call: pytest.CallInfo[None]
) -> Generator[None, pytest.TestReport, pytest.TestReport]:
    report = yield
    if report.when == "call":
        item.stash[_call_failed] = report.failed
    return report


def pytest_sessionstart(session: pytest.Session) -> None:
    """uvloop's first loop makes what libuv keeps for the process (a pipe for
    its signal handling): made here, before any test counts descriptors."""
    with contextlib.suppress(ImportError):
        import uvloop

        uvloop.new_event_loop().close()


@pytest.fixture(autouse=True)
def invariants(request: pytest.FixtureRequest) -> Iterator[Watch]:
    """Fails the test that left a thread, a descriptor, a loop error or an
    unsettled operation behind (see the module's docstring)."""
    before = Snapshot.take()
    watch = Watch()
    yield watch
    # A failed test already fails; what it left is a consequence.
    if request.node.stash.get(_call_failed, False):
        return
    found = violations(request.node, before, watch)
    if found:
        pytest.fail("the test left something behind:\n  " + "\n  ".join(found), pytrace=False)
