"""The loop never waits: what proves it, on both backends and both loops.

- The syscall audit: a child program uses every operation once on its loop
  under ``strace -f -y``; the loop thread must not issue, on a file, pipe or
  socket, a transfer, a sync, a truncate or a close, nor open or stat
  anything (the synchronous constructors are exempt, by design). Each
  finding names the syscall and the Python call that made it.
- Ticker tests: a 1 ms ticker task must never wait more than 50 ms while a
  slow operation runs (a flush of 256 MiB, a truncate of a sparse 1 GiB
  file, a close with a FIFO read pending). These catch a blocked loop; they
  are not speed assertions.
- Order tests: a flush completes after the writes issued before it, a
  truncate applies after them, and a close returns with all of them in the
  file.
- Cancellation tests: a cancelled queued operation never runs, a cancelled
  read of an idle pipe loses no byte, and a storm of cancellations leaves the
  library usable, quick to clean up and leak-free.

Scenarios that may hang or abort run in a child interpreter
(loop_waits_child.py), so that a hang fails the test rather than the run.
"""

from __future__ import annotations

import ast
import asyncio
import collections
import os
import pathlib
import re
import shutil
import subprocess
import sys
from collections.abc import Callable
from typing import Any

import pytest

import child_runner
import quillmoss
from child_runner import CHILD_TIMEOUT, TESTS
from fixture_types import Run, RunPython
from loop_waits_child import AUDIT_PREFIX, Ticker
from quillmoss import AsyncBinaryFile, AsyncFile

STRACE = shutil.which("strace") or "/usr/bin/strace"
LARGEST_GAP = 0.050  # seconds a 1 ms ticker may wait; generous on purpose
MiB = 1 << 20
GiB = 1 << 30


def in_child(
    run_python: RunPython, loop_kind: str, name: str, *args: object, timeout: float = CHILD_TIMEOUT
) -> Any:
    """loop_waits_child.<name>(*args) on a fresh loop in a child interpreter; its result."""
    return child_runner.in_child(
        run_python, "loop_waits_child", loop_kind, name, *args, timeout=timeout
    )


def need_uvloop(loop_kind: str) -> None:
    if loop_kind == "uvloop":
        pytest.importorskip("uvloop")


# ============================================================= the syscall audit

# What the loop thread must never issue on a file, pipe or socket.
FD_CALLS = frozenset(
    {"read", "pread64", "readv", "preadv", "write", "pwrite64", "writev", "pwritev",
     "fsync", "fdatasync", "ftruncate", "close", "fstat"}
)  # fmt: skip
# Allowed only with RWF_NOWAIT (they then return EAGAIN rather than wait).
NOWAIT_CALLS = frozenset({"preadv2", "pwritev2"})
# Path lookups: never on the loop thread (openat2 only with RESOLVE_CACHED,
# which fails rather than reach the disk). fstat is newfstatat or statx with
# AT_EMPTY_PATH on a descriptor: judged as the descriptor's call.
PATH_CALLS = frozenset(
    {"openat", "open", "creat", "openat2", "statx", "newfstatat", "stat", "lstat"}
)
MARKER_CALLS = ("access", "faccessat", "faccessat2")
TRACED = sorted(FD_CALLS | NOWAIT_CALLS | PATH_CALLS | set(MARKER_CALLS))

_LINE = re.compile(r"^(\d+)\s+(\w+)\((.*)$")
_DESCRIPTOR = re.compile(r"^\s*(-?\d+|AT_FDCWD)(?:<(.*?)>)?")
_MARKER = re.compile(r'"' + re.escape(AUDIT_PREFIX) + r':([\w-]+):(.*?)"')

Finding = collections.namedtuple("Finding", "op syscall target line")


def _descriptor_kind(arguments: str) -> tuple[str | None, str | None]:
    """(number, what strace -y says it is) of the call's first argument."""
    match = _DESCRIPTOR.match(arguments)
    if match is None:
        return None, None
    return match.group(1), match.group(2)


def _audited_descriptor(decoration: str | None) -> bool:
    """A file, pipe or socket: anything strace names, except the anonymous
    inodes (the library's and the loop's eventfds, epoll, the ring). An
    undecorated number was not open (the call failed at once)."""
    return decoration is not None and not decoration.startswith("anon_inode:")


def judge(syscall: str, arguments: str) -> str | None:
    """What the call would wait on, or None when it cannot block the loop."""
    _number, decoration = _descriptor_kind(arguments)
    if syscall in FD_CALLS:
        return decoration if _audited_descriptor(decoration) else None
    if syscall in NOWAIT_CALLS:
        if "RWF_NOWAIT" in arguments:
            return None
        return decoration if _audited_descriptor(decoration) else None
    if syscall == "openat2" and "RESOLVE_CACHED" in arguments:
        return None
    if syscall in ("newfstatat", "statx") and '""' in arguments and "AT_EMPTY_PATH" in arguments:
        # fstat(fd): the descriptor's kind decides.
        return decoration if _audited_descriptor(decoration) else None
    if syscall in PATH_CALLS:
        path = re.search(r'"(.*?)"', arguments)
        return path.group(1) if path else arguments[:80]
    return None


def audit_trace(text: str, loop_tid: int) -> tuple[list[Finding], list[str]]:
    """The findings on the loop thread between the window's markers, outside
    the exempt regions, each attributed to the last operation marked before
    it; and the operations seen marked on the loop thread."""
    findings: list[Finding] = []
    seen_ops: list[str] = []
    in_window = window_seen = window_ended = False
    exempt = 0
    op = "(before the first operation)"
    for raw in text.splitlines():
        match = _LINE.match(raw)
        if match is None or int(match.group(1)) != loop_tid:
            continue  # other threads, resumed calls, signals
        syscall, arguments = match.group(2), match.group(3)
        if syscall in MARKER_CALLS:
            marker = _MARKER.search(arguments)
            if marker is None:
                pass
            elif marker.group(1) == "window-begin":
                in_window = window_seen = True
            elif marker.group(1) == "window-end":
                in_window, window_ended = False, True
            elif marker.group(1) == "op" and in_window:
                op = marker.group(2)
                seen_ops.append(op)
            elif marker.group(1) == "exempt-begin":
                exempt += 1
            elif marker.group(1) == "exempt-end":
                exempt -= 1
            continue
        if not in_window or exempt:
            continue
        target = judge(syscall, arguments)
        if target is not None:
            findings.append(Finding(op, syscall, target, raw))
    assert window_seen and window_ended, "the trace lacks the audit window's markers"
    return findings, seen_ops


def _shown(target: str, workdir: pathlib.Path) -> str:
    """A target as the report shows it: paths in the test's folder relative
    to it, the numbers of threads and inodes as N (so that they group)."""
    target = target.replace(str(workdir) + "/", "")
    target = re.sub(r"^/proc/(self|\d+)/task/\d+/", "/proc/N/task/N/", target)
    return re.sub(r"^(pipe|socket):\[\d+\]$", r"\1", target)


def describe(findings: list[Finding], workdir: pathlib.Path) -> list[str]:
    """One line per (operation, syscall, target), in the order first seen."""
    grouped: collections.Counter[tuple[str, str, str]] = collections.Counter()
    for finding in findings:
        grouped[(finding.op, finding.syscall, _shown(finding.target, workdir))] += 1
    return [
        f"  {op}: {syscall} on {target}" + (f" (x{count})" if count > 1 else "")
        for (op, syscall, target), count in grouped.items()
    ]


def test_audit_reads_a_trace() -> None:
    """The audit itself: attribution, the window, the exempt regions, the
    descriptor kinds and RWF_NOWAIT, on a made-up trace."""
    p = AUDIT_PREFIX
    trace = f"""\
100 openat(AT_FDCWD</w>, "/usr/lib/python3.11/os.py", O_RDONLY) = 3</usr/lib/python3.11/os.py>
100 access("{p}:window-begin:", F_OK) = -1 ENOENT (No such file or directory)
100 access("{p}:op:AsyncFile.read(10)", F_OK) = -1 ENOENT (No such file or directory)
100 preadv2(5</w/a.bin>, [{{iov_base="", iov_len=10}}], 1, 0, RWF_NOWAIT) = -1 EAGAIN (Resource temporarily unavailable)
100 read(6<anon_inode:[eventfd]>, "\\1\\0\\0\\0\\0\\0\\0\\0", 8) = 8
101 fsync(5</w/a.bin>) = 0
100 access("{p}:op:AsyncFile.flush()", F_OK) = -1 ENOENT (No such file or directory)
100 fsync(5</w/a.bin> <unfinished ...>
100 <... fsync resumed>) = 0
100 access("{p}:op:AsyncFile(path)", F_OK) = -1 ENOENT (No such file or directory)
100 access("{p}:exempt-begin:AsyncFile(path)", F_OK) = -1 ENOENT (No such file or directory)
100 openat(AT_FDCWD</w>, "/w/b.bin", O_RDONLY) = 7</w/b.bin>
100 newfstatat(7</w/b.bin>, "", {{st_mode=S_IFREG|0644, st_size=0, ...}}, AT_EMPTY_PATH) = 0
100 access("{p}:exempt-end:AsyncFile(path)", F_OK) = -1 ENOENT (No such file or directory)
100 access("{p}:op:pipe close", F_OK) = -1 ENOENT (No such file or directory)
100 close(8<pipe:[123]>) = 0
100 close(9<anon_inode:[eventfd]>) = 0
100 pwritev2(5</w/a.bin>, [{{iov_base="x", iov_len=1}}], 1, 0, 0) = 1
100 newfstatat(AT_FDCWD</w>, "/w/c", {{st_mode=S_IFREG|0644, ...}}, 0) = 0
100 openat2(AT_FDCWD</w>, "/w/c", {{flags=O_RDONLY, resolve=RESOLVE_CACHED}}, 24) = 10</w/c>
100 access("{p}:window-end:", F_OK) = -1 ENOENT (No such file or directory)
100 close(5</w/a.bin>) = 0
"""  # noqa: E501 - strace's lines, kept whole
    findings, ops = audit_trace(trace, 100)
    assert ops == ["AsyncFile.read(10)", "AsyncFile.flush()", "AsyncFile(path)", "pipe close"]
    assert [(f.op, f.syscall, f.target) for f in findings] == [
        ("AsyncFile.flush()", "fsync", "/w/a.bin"),
        ("pipe close", "close", "pipe:[123]"),
        ("pipe close", "pwritev2", "/w/a.bin"),
        ("pipe close", "newfstatat", "/w/c"),
    ]


def _run_audit(tmp_path: pathlib.Path, loop_kind: str) -> tuple[dict[str, Any], str, pathlib.Path]:
    """Runs the audit's child under strace; (its result, the trace's text)."""
    if not os.access(STRACE, os.X_OK):
        pytest.skip("strace is not installed (tools/setup.sh installs it)")
    if os.environ.get("QUILLMOSS_SANITIZED") == "1":
        # The sanitizers' runtime writes and closes pipes of its own on the
        # thread that starts a thread: the audit holds for the plain build.
        pytest.skip("the sanitizers' runtime makes system calls on the loop thread")
    need_uvloop(loop_kind)
    workdir = tmp_path / "work"
    workdir.mkdir()
    trace = tmp_path / "trace.txt"
    code = (
        f"import sys; sys.path.insert(0, {TESTS!r}); import child_runner; "
        f"child_runner.main('loop_waits_child', {loop_kind!r}, 'audit', {str(workdir)!r})"
    )
    command = [STRACE, "-f", "-qq", "-y", "-e", "trace=" + ",".join(TRACED), "-o", str(trace)]
    proc = subprocess.run(
        [*command, sys.executable, "-c", code],
        cwd=workdir,
        capture_output=True,
        text=True,
        timeout=CHILD_TIMEOUT,
    )
    if proc.returncode != 0 and "ptrace" in proc.stderr and not trace.exists():
        pytest.skip(f"strace cannot trace here: {proc.stderr.strip()[:300]}")
    assert proc.returncode == 0, proc.stderr[-4000:]
    result = ast.literal_eval(proc.stdout.strip().splitlines()[-1])
    return result, trace.read_text(errors="replace"), workdir


def test_loop_thread_issues_no_blocking_file_syscall(
    tmp_path: pathlib.Path, loop_kind: str, expected_backend: str
) -> None:
    result, trace, workdir = _run_audit(tmp_path, loop_kind)
    assert result["backend"] == expected_backend
    # The child's main thread runs the loop: its tid is the process id.
    assert result["loop_tid"] == result["pid"]
    findings, seen_ops = audit_trace(trace, result["loop_tid"])
    # Every operation was marked on the loop thread: the trace saw it all.
    assert seen_ops == result["ops"]
    if findings:
        totals = collections.Counter(finding.syscall for finding in findings)
        pytest.fail(
            f"on the {result['backend']} backend ({loop_kind} loop) the loop thread issued "
            f"{len(findings)} blocking file syscall(s) "
            f"({', '.join(f'{name} x{count}' for name, count in totals.most_common())}), "
            "by the Python call that made them:\n" + "\n".join(describe(findings, workdir)),
            pytrace=False,
        )


# ============================================================= ticker tests


def need_room(path: pathlib.Path, size: int) -> None:
    free = shutil.disk_usage(path).free
    if free < size:
        pytest.skip(f"{free // MiB} MiB free under {path}, {size // MiB} MiB needed")


def assert_loop_kept_ticking(what: str, gap: float, took: float | None = None) -> None:
    timing = f" (the operation took {took * 1000:.0f} ms)" if took is not None else ""
    assert gap <= LARGEST_GAP, (
        f"{what}: the loop's 1 ms ticker waited {gap * 1000:.0f} ms{timing}, "
        f"over {LARGEST_GAP * 1000:.0f} ms: the loop was blocked"
    )


def test_flush_of_256_mib_dirty_data_keeps_the_loop_ticking(
    run: Run, tmp_path: pathlib.Path, expected_backend: str
) -> None:
    need_room(tmp_path, 512 * MiB)
    path = str(tmp_path / "dirty.bin")
    chunk = bytes(range(256)) * (32 * 1024)  # 8 MiB of a repeated block

    async def scenario() -> float:
        f = await quillmoss.open_async(path, "wb")
        try:
            for _ in range(32):
                assert await f.write(chunk) == len(chunk)
            async with Ticker() as ticker:
                await f.flush()
        finally:
            await f.close()
        return ticker.largest_gap

    gap = run(scenario())
    assert os.path.getsize(path) == 256 * MiB
    assert_loop_kept_ticking(f"flush() of 256 MiB written ({expected_backend})", gap)


def test_truncate_of_a_sparse_gib_keeps_the_loop_ticking(
    run: Run, tmp_path: pathlib.Path, expected_backend: str
) -> None:
    need_room(tmp_path, 64 * MiB)
    path = str(tmp_path / "sparse.bin")
    with open(path, "wb") as f:
        for mib in range(1024):
            f.seek(mib * MiB)
            f.write(b"x")
        f.truncate(GiB)
        f.flush()
        # On the disk: the truncate has blocks to free, not dirty pages to drop.
        os.fsync(f.fileno())

    async def scenario() -> float:
        f = await quillmoss.open_async(path, "r+b")
        try:
            async with Ticker() as ticker:
                await f.truncate(0)
        finally:
            await f.close()
        return ticker.largest_gap

    gap = run(scenario())
    assert os.path.getsize(path) == 0
    assert_loop_kept_ticking(f"truncate(0) of a sparse 1 GiB file ({expected_backend})", gap)


def test_close_with_a_fifo_read_pending_keeps_the_loop_ticking(
    run_python: RunPython, tmp_path: pathlib.Path, loop_kind: str, expected_backend: str
) -> None:
    need_uvloop(loop_kind)
    result = in_child(
        run_python, loop_kind, "close_with_fifo_read_pending", str(tmp_path / "fifo"), 300
    )
    assert_loop_kept_ticking(
        f"close() with a FIFO read pending, close_timeout_ms=300 ({expected_backend}); "
        f"the read then: {result['read']}",
        result["largest_gap"],
        result["close_took"],
    )


SHUTDOWN_WITH_STREAMS_PENDING = """
import asyncio, os, sys, time, quillmoss
{loop_setup}
fifo = os.path.join(os.getcwd(), "fifo")
os.mkfifo(fifo)
keep_open = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)  # a writer that never writes
r, w = os.pipe()

async def main():
    f = await quillmoss.open_async(fifo, "rb")
    pending = [f.read(10), quillmoss.AsyncFile(r, "rb", True).read(5)]
    await asyncio.sleep(0.05)
    return len(pending)

start = time.monotonic()
print(run(main()), round(time.monotonic() - start, 3), flush=True)
"""


@pytest.mark.parametrize("how", ["asyncio.run", "uvloop.run"])
def test_a_program_ending_with_stream_reads_pending_exits_promptly(
    run_python: RunPython, how: str
) -> None:
    """asyncio.run cancels the main task's leftovers and closes the loop; the
    reads still pending on a FIFO and a pipe must neither hold the loop's
    closing nor the interpreter's exit (the child's timeout catches a hang)."""
    if how == "uvloop.run":
        pytest.importorskip("uvloop")
        setup = "import uvloop; run = uvloop.run"
    else:
        setup = "run = asyncio.run"
    proc = run_python(SHUTDOWN_WITH_STREAMS_PENDING.format(loop_setup=setup), timeout=CHILD_TIMEOUT)
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert proc.stdout.split()[0] == "2"


# ============================================================= order tests

TRIALS = 20
WRITES = 24
PIECE = 4096

# The writes of a trial: (kind, offset, data).
Plan = list[tuple[str, int, bytes]]


def _pieces(trial: int, big: int | None = None) -> Plan:
    """The writes of a trial: (kind, offset, data). Interleaved: sequential
    writes at the start of the file and write_at further on, 4 KiB each.
    With ``big``, odd trials are write_at only instead: 4 KiB pieces at the
    start, then one of ``big`` bytes further on, issued last (a transfer that
    takes a while: what comes after it must not overtake it)."""
    fill = 65 + trial % 26
    if big is not None and trial % 2:
        plan = [("write_at", i * PIECE, bytes([fill]) * PIECE) for i in range(WRITES // 2)]
        return [*plan, ("write_at", 2 * WRITES * PIECE, bytes([fill + 1]) * big)]
    plan = []
    for i in range(WRITES):
        data = bytes([65 + (trial + i) % 26]) * PIECE
        if i % 2 == 0:
            plan.append(("write", (i // 2) * PIECE, data))
        else:
            plan.append(("write_at", (WRITES + i) * PIECE, data))
    return plan


def _shape(plan: Plan) -> str:
    return (
        "write_at only"
        if all(kind == "write_at" for kind, _o, _d in plan)
        else "write and write_at"
    )


def _expected(plan: Plan, size: int | None = None) -> bytes:
    content = bytearray()
    for _kind, offset, data in plan:
        end = offset + len(data)
        if len(content) < end:
            content.extend(bytes(end - len(content)))
        content[offset:end] = data
    return bytes(content if size is None else content[:size] + bytes(max(0, size - len(content))))


def _noting(order: list[str], label: str) -> Callable[[object], None]:
    """A done callback that appends ``label`` to ``order``: the order the
    futures were done in, as the loop saw it."""
    return lambda _done: order.append(label)


def _issue(f: AsyncFile, plan: Plan, order: list[str]) -> list[asyncio.Future[int]]:
    """Issues every write of ``plan`` at once on the native file; each
    future records its label in ``order`` when it is done."""
    futures = []
    for n, (kind, offset, data) in enumerate(plan):
        future = f.write(data) if kind == "write" else f.write_at(offset, data)
        future.add_done_callback(_noting(order, f"{kind}#{n}({len(data)} bytes)"))
        futures.append(future)
    return futures


def test_flush_is_done_after_the_writes_before_it(run: Run, tmp_path: pathlib.Path) -> None:
    need_room(tmp_path, 256 * MiB)
    path = str(tmp_path / "order.bin")

    async def scenario() -> list[tuple[int, str, list[str]]]:
        late: list[tuple[int, str, list[str]]] = []
        for trial in range(TRIALS):
            plan = _pieces(trial, big=64 * MiB)
            f = await quillmoss.open_async(path, "w+b")
            order: list[str] = []
            futures = _issue(f, plan, order)
            flushing = f.flush()
            flushing.add_done_callback(_noting(order, "flush"))
            await asyncio.gather(*futures, flushing)
            await asyncio.sleep(0)  # the done callbacks run
            await f.close()
            if order[-1] != "flush":
                late.append((trial, _shape(plan), order[order.index("flush") + 1 :]))
            with open(path, "rb") as check:
                assert check.read() == _expected(plan), f"trial {trial}: the file's content"
        return late

    late = run(scenario())
    shapes = collections.Counter(shape for _t, shape, _l in late)
    assert not late, (
        f"flush() was done before writes issued before it, in {len(late)} of {TRIALS} trials "
        f"({dict(shapes)}); done after the flush (trial, shape, writes): {late[:3]}"
    )


def test_truncate_applies_after_the_writes_before_it(run: Run, tmp_path: pathlib.Path) -> None:
    need_room(tmp_path, 64 * MiB)
    path = str(tmp_path / "truncate.bin")
    size = (WRITES // 2) * PIECE + 100  # cuts every write_at beyond the first pieces off

    async def scenario() -> list[tuple[int, str, int]]:
        wrong: list[tuple[int, str, int]] = []
        for trial in range(TRIALS):
            plan = _pieces(trial, big=4 * MiB)
            f = await quillmoss.open_async(path, "w+b")
            futures = _issue(f, plan, [])
            truncating = f.truncate(size)
            await asyncio.gather(*futures, truncating)
            await f.close()
            with open(path, "rb") as check:
                content = check.read()
            if content != _expected(plan, size):
                wrong.append((trial, _shape(plan), len(content)))
        return wrong

    wrong = run(scenario())
    shapes = collections.Counter(shape for _t, shape, _l in wrong)
    assert not wrong, (
        f"truncate({size}) did not apply after the writes issued before it in {len(wrong)} of "
        f"{TRIALS} trials ({dict(shapes)}); (trial, shape, size found): {wrong[:5]}"
    )


@pytest.mark.parametrize("opener", ["AsyncFile", "open"])
def test_close_returns_with_the_writes_before_it_in_the_file(
    run: Run, tmp_path: pathlib.Path, opener: str
) -> None:
    path = str(tmp_path / "close.bin")

    async def scenario() -> tuple[int, float, int, list[int]] | None:
        loop = asyncio.get_running_loop()
        for trial in range(TRIALS):
            plan = _pieces(trial)
            f: AsyncFile | AsyncBinaryFile
            futures: list[asyncio.Future[int]]
            if opener == "AsyncFile":
                f = await quillmoss.open_async(path, "w+b")
                futures = _issue(f, plan, [])
            else:
                f = await quillmoss.open(path, "w+b")
                futures = [
                    asyncio.ensure_future(
                        f.write(data) if kind == "write" else f.write_at(offset, data)
                    )
                    for kind, offset, data in plan
                ]
                await asyncio.sleep(0)  # every write is issued
            started = loop.time()
            await f.close()
            took = loop.time() - started
            with open(path, "rb") as check:
                content = check.read()
            landed = sum(future.done() for future in futures)
            await asyncio.gather(*futures, return_exceptions=True)
            if content != _expected(plan):
                # One trial tells (each may hold close for its whole timeout).
                wrong = [
                    n
                    for n in range(0, len(_expected(plan)), PIECE)
                    if content[n : n + PIECE] != _expected(plan)[n : n + PIECE]
                ]
                return trial, took, landed, [n // PIECE for n in wrong]
        return None

    wrong = run(scenario())
    assert wrong is None, (
        f"close() returned before the writes issued before it were in the file: trial {wrong[0]}, "
        f"close took {wrong[1] * 1000:.0f} ms, {wrong[2]} of {WRITES} write futures done when it "
        f"returned, pieces missing (4 KiB each): {wrong[3]}"
    )


# ============================================================= cancellation


@pytest.mark.parametrize("what", ["write_at", "truncate", "append"])
def test_cancelled_work_waiting_for_a_worker_never_runs(
    run_python: RunPython, tmp_path: pathlib.Path, loop_kind: str, what: str
) -> None:
    need_uvloop(loop_kind)
    result = in_child(
        run_python,
        loop_kind,
        "cancelled_queued_pool_work",
        str(tmp_path / "target.bin"),
        str(tmp_path / "fifo"),
        what,
    )
    if result["queued_done_before_cancel"]:
        # A write the file system starts without blocking never needs a
        # worker (the ring's own write): nothing waited, nothing to withdraw.
        assert what == "write_at", result
        return
    assert result["cancelled"]
    assert result["unchanged"], (
        f"the cancelled {what} ran once the worker was free: {result['content']!r}"
    )


def test_cancelled_read_of_an_idle_pipe_loses_no_byte(
    run_python: RunPython, loop_kind: str, expected_backend: str
) -> None:
    need_uvloop(loop_kind)
    rounds = in_child(run_python, loop_kind, "cancelled_idle_pipe_read", 200)
    lost = [
        (n, message, received)
        for n, (_cancelled, message, received) in enumerate(rounds)
        if received != message
    ]
    assert not lost, (
        f"on {expected_backend}, after a cancelled read of an idle pipe the next read did not get "
        f"the bytes written whole, in {len(lost)} of {len(rounds)} rounds "
        f"(round, written, read): {lost[:5]}"
    )
    assert sum(cancelled for cancelled, _m, _r in rounds) == len(rounds), (
        "some reads were not cancelled"
    )


def test_a_storm_of_cancellations_leaves_the_library_sound(
    run_python: RunPython, tmp_path: pathlib.Path, loop_kind: str, expected_backend: str
) -> None:
    need_uvloop(loop_kind)
    result = in_child(
        run_python, loop_kind, "cancellation_storm", str(tmp_path / "storm.bin"), 1000, 100
    )
    assert result["read_ok"], "a read after the storm"
    assert result["written"] == 15 and result["head"] == b"after the storm" == result["again"]
    assert result["cleanup_took"] < 2.0, (
        f"cleanup() took {result['cleanup_took']:.2f} s after the storm"
    )
    assert result["fds_after"] == result["fds_before"], (
        f"descriptors open before the storm {result['fds_before']}, after {result['fds_after']}"
    )
    assert result["outstanding"] == 0, f"{result['outstanding']} operations still counted in flight"
    # Cancelled for real: most futures were pending when cancel() was called.
    assert result["cancelled"] >= 10_000, (
        f"only {result['cancelled']} of 100,000 futures were pending to cancel"
    )
