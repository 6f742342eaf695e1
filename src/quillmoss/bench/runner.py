"""Runs the rounds: prepares the files once, checks which competitors work
here, then runs each competitor in a fresh process per round, in an order
that changes from round to round, and folds the rounds into medians.

Among the competitors, ``ceiling`` is the reference rather than a rival: the
standard library called back to back in one coroutine that never yields (see
``workloads``). It is as fast as Python gets on a loop and it stalls the
loop for all of it, so no program that must keep its loop running should
use it; quillmoss's figure over it says how much of that speed survives
keeping the loop free.
"""

import dataclasses
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
from collections.abc import Iterable, Mapping, Sequence
from typing import Any, Literal, Protocol

from quillmoss.bench import fio as fio_runner
from quillmoss.bench.report import LAG_LOOPS, SCHEMA_VERSION, loop_ratios
from quillmoss.bench.shapes import (
    Availability,
    BenchResult,
    Extras,
    FoldedScenario,
    Job,
    LineCounts,
    Measurement,
    Outcome,
    Paths,
    ProbeJob,
    RoundOutcome,
    Row,
    ScenarioReport,
)
from quillmoss.bench.workloads import COMPETITORS as PYTHON_COMPETITORS
from quillmoss.bench.workloads import entry_name, is_dir_entry

ALL_COMPETITORS = (*PYTHON_COMPETITORS, "fio")
# Calls on paths rather than open files: a fixed amount of work each.
FS_SCENARIOS = ("stat-gather", "scandir", "copy", "atomic-rewrite")
SCENARIOS = (
    "random-read",
    "batch-read",
    "sequential-read",
    "random-write",
    "small-files",
    "flush-heavy",
    "truncate-heavy",
    "cold-random-read",
    "lines-text",
    "lines-binary",
    *FS_SCENARIOS,
)
LINE_SCENARIOS = ("lines-text", "lines-binary")

# What each scenario is judged by.
MetricKey = Literal["ops_per_s", "mb_per_s"]
METRIC: dict[str, tuple[MetricKey, str]] = {
    "random-read": ("ops_per_s", "ops/s"),
    "batch-read": ("ops_per_s", "ops/s"),
    "sequential-read": ("mb_per_s", "MB/s"),
    "random-write": ("ops_per_s", "ops/s"),
    "small-files": ("ops_per_s", "files/s"),
    "flush-heavy": ("ops_per_s", "ops/s"),
    "truncate-heavy": ("ops_per_s", "ops/s"),
    "cold-random-read": ("ops_per_s", "IOPS"),
    # One pass reads the whole file; p50 us is the time a pass takes.
    "lines-text": ("ops_per_s", "passes/s"),
    "lines-binary": ("ops_per_s", "passes/s"),
    "stat-gather": ("ops_per_s", "stats/s"),
    "scandir": ("ops_per_s", "entries/s"),
    "copy": ("mb_per_s", "MB/s"),
    "atomic-rewrite": ("ops_per_s", "rewrites/s"),
}

# How the rounds' lag figures are folded, stated in the JSON beside them.
LAG_FOLDING: dict[str, float | str] = {
    "tick_ms": 1.0,
    "lag_p50_ms": "median over the rounds of each round's p50",
    "lag_p99_ms": "median over the rounds of each round's p99",
    "lag_max_ms": "the worst tick of all rounds (each round's own max in lag_max_ms_by_round)",
}


@dataclasses.dataclass
class Settings:
    file_size: int = 64 << 20
    seq_size: int = 256 << 20
    block_size: int = 4096
    chunk_size: int = 1 << 20
    inflight: int = 64
    seq_inflight: int = 4
    meta_inflight: int = 4
    sparse_size: int = 1 << 30
    small_files: int = 2000
    small_file_size: int = 4096
    duration: float = 0.4
    warmup: float = 0.1
    rounds: int = 3
    memory_ops: int = 1_000_000
    stat_files: int = 10_000
    scandir_entries: int = 20_000
    copy_size: int = 1 << 30
    rewrites: int = 1000
    cold_size: int = 256 << 20
    lines_size: int = 2 << 20
    competitors: tuple[str, ...] = ALL_COMPETITORS
    scenarios: tuple[str, ...] = SCENARIOS
    directory: str | None = None
    seed: int = 20240601

    def titles(self) -> dict[str, str]:
        kib = self.block_size // 1024 if self.block_size % 1024 == 0 else None
        block = f"{kib} KiB" if kib else f"{self.block_size} B"
        return {
            "random-read": f"{block} random reads, {self.inflight} in flight, "
            f"{_size(self.file_size)} warm file",
            "batch-read": f"{block} random reads through read_many, {self.inflight} a batch, "
            f"2 batches in flight, {_size(self.file_size)} warm file",
            "sequential-read": f"sequential {_size(self.chunk_size)} reads, "
            f"{self.seq_inflight} in flight, {_size(self.seq_size)} warm file",
            "random-write": f"{block} random writes, {self.inflight} in flight, "
            f"{_size(self.file_size)} file",
            "small-files": f"open + read + close of {self.small_files} files of "
            f"{_size(self.small_file_size)}, {self.inflight} in flight",
            "flush-heavy": f"{block} write + flush (fsync) of one file, "
            f"{self.meta_inflight} in flight",
            "truncate-heavy": f"{block} write + truncate to {_size(self.sparse_size // 2)} of a "
            f"{_size(self.sparse_size)} sparse file, {self.meta_inflight} in flight",
            "cold-random-read": f"{block} random reads, {self.inflight} in flight, "
            f"{_size(self.cold_size)} file dropped from the page cache before each round",
            "lines-text": f"every line of a {_size(self.lines_size)} UTF-8 text file, "
            'async for line in open(path, "r"); one pass a file',
            "lines-binary": f"every line of a {_size(self.lines_size)} text file, "
            'async for line in open(path, "rb"); one pass a file',
            "stat-gather": f"stat of {self.stat_files:,} files, {self.inflight} gathered at a "
            "time; latency per batch",
            "scandir": f"name and is_dir() of each entry of a {self.scandir_entries:,}-entry "
            "directory; latency per listing",
            "copy": f"copy of a {_size(self.copy_size)} file to a new one, warm page cache",
            "atomic-rewrite": f"{self.rewrites:,} atomic rewrites (temporary file + rename) of a "
            f"{_size(self.small_file_size)} file, one at a time",
        }


def _size(n: int) -> str:
    for unit, shift in (("GiB", 30), ("MiB", 20), ("KiB", 10)):
        if n >= 1 << shift and n % (1 << shift) == 0:
            return f"{n >> shift} {unit}"
    return f"{n} B"


# ---------------------------------------------------------------------------
# Files


def _write_file(path: str, size: int, seed: int) -> None:
    """Incompressible-looking content; one random MiB repeated with a block
    counter stamped in, which is cheaper than urandom for the whole file."""
    rng = random.Random(seed)
    unit = bytearray(rng.randbytes(1 << 20))
    with open(path, "wb") as out:
        written = 0
        counter = 0
        while written < size:
            unit[0:8] = counter.to_bytes(8, "little")
            piece = unit[: min(len(unit), size - written)]
            out.write(piece)
            written += len(piece)
            counter += 1


def _warm(path: str) -> None:
    with open(path, "rb", buffering=0) as f:
        while f.read(1 << 20):
            pass


def prepare_files(workdir: str, settings: Settings) -> Paths:
    """Creates every file once; all competitors then use the same files. The
    data is synced, so no write-back of set-up data lands inside a measured
    window, and read once, so every reader starts from a warm page cache."""
    paths: Paths = {
        "read_file": os.path.join(workdir, "random.bin"),
        "seq_file": os.path.join(workdir, "sequential.bin"),
        "write_file": os.path.join(workdir, "write.bin"),
        "probe_file": os.path.join(workdir, "probe.bin"),
        "flush_file": os.path.join(workdir, "flush.bin"),
        "sparse_file": os.path.join(workdir, "sparse.bin"),
        # Filled in below, as the small files are made.
        "small_files": [],
        "stat_dir": os.path.join(workdir, "stat"),
        "scandir_dir": os.path.join(workdir, "scandir"),
        "copy_source": os.path.join(workdir, "copy-source.bin"),
        "copy_target": os.path.join(workdir, "copy-target.bin"),
        "rewrite_file": os.path.join(workdir, "rewrite.bin"),
        "cold_file": os.path.join(workdir, "cold.bin"),
        "lines_file": os.path.join(workdir, "lines.txt"),
        # Counted below, once the text file is made.
        "lines_expected": {"lines": 0, "chars": 0, "bytes": 0},
    }
    _write_file(paths["read_file"], settings.file_size, settings.seed)
    _write_file(paths["seq_file"], settings.seq_size, settings.seed + 1)
    _write_file(paths["write_file"], settings.file_size, settings.seed + 2)
    # One block per flush-heavy worker, allocated up front: the workers
    # rewrite blocks that exist rather than grow the file.
    _write_file(
        paths["flush_file"], settings.meta_inflight * settings.block_size, settings.seed + 3
    )
    with open(paths["sparse_file"], "wb") as out:
        out.truncate(settings.sparse_size)
    with open(paths["probe_file"], "wb") as out:
        out.write(b"quillmoss bench probe\n")
    small_dir = os.path.join(workdir, "small")
    os.mkdir(small_dir)
    small = paths["small_files"]
    body = bytes(range(256)) * (settings.small_file_size // 256 + 1)
    for i in range(settings.small_files):
        path = os.path.join(small_dir, f"{i:06d}.bin")
        with open(path, "wb") as out:
            out.write(i.to_bytes(8, "little") + body[: max(0, settings.small_file_size - 8)])
        small.append(path)
    _prepare_fs(paths, settings)
    os.sync()
    for key in ("read_file", "seq_file", "write_file"):
        _warm(paths[key])
    for path in small:
        _warm(path)
    if "copy" in settings.scenarios:
        _warm(paths["copy_source"])
    for directory in (paths["stat_dir"], paths["scandir_dir"]):
        # Listed once, so that no competitor is the first to read them.
        if os.path.isdir(directory):
            os.listdir(directory)
    return paths


def _prepare_fs(paths: Paths, settings: Settings) -> None:
    """The file system scenarios' files, for the scenarios that run: empty
    files to stat, a directory of files and subdirectories to list, a file
    to copy and one to rewrite."""
    wanted = settings.scenarios
    if "stat-gather" in wanted:
        _make_entries(paths["stat_dir"], settings.stat_files, with_dirs=False)
    if "scandir" in wanted:
        _make_entries(paths["scandir_dir"], settings.scandir_entries, with_dirs=True)
    if "copy" in wanted:
        _write_file(paths["copy_source"], settings.copy_size, settings.seed + 4)
    if "atomic-rewrite" in wanted:
        with open(paths["rewrite_file"], "wb") as out:
            out.write(b"r" * settings.small_file_size)
    if "cold-random-read" in wanted:
        # Made here, dropped from the page cache by each child before it
        # reads (writing it leaves it cached).
        _write_file(paths["cold_file"], settings.cold_size, settings.seed + 5)
    if any(s in wanted for s in LINE_SCENARIOS):
        write_text_file(paths["lines_file"], settings.lines_size, settings.seed + 6)
        paths["lines_expected"] = count_lines(paths["lines_file"])


# Words for the text file: mostly ASCII, some not (two- to four-byte UTF-8),
# so a decoder has real work to do.
_WORDS_TEXT = (
    "the of and to in is that it was for on are as with his they at be this from or one "
    "had by word but not what all were when your can said there use each which she do how "
    "their will other about many then them these some would make like into time has look "
    "two more write number could people than first water been call who now find long down "
    "day did get come made may part request offset buffer kernel worker queue loop future "
    "café naïve Größe straße façade déjà-vu smörgåsbord Ελλάδα Привет 東京 日本語 数据 🙂"
)
WORDS = tuple(_WORDS_TEXT.split())


def write_text_file(path: str, size: int, seed: int) -> None:
    """A UTF-8 text file of whole lines of 40 to 120 characters, drawn from a
    few thousand seeded ones, up to `size` bytes (at least one line)."""
    rng = random.Random(seed)
    lines = [_text_line(rng) for _ in range(4096)]
    written = 0
    with open(path, "wb") as out:
        while written < size:
            chunk = "".join(rng.choices(lines, k=1024)).encode()
            room = size - written
            if len(chunk) > room:
                # Ends at a line's end, so that no line or character is cut.
                end = chunk.rfind(b"\n", 0, room) + 1 or chunk.index(b"\n") + 1
                out.write(chunk[:end])
                return
            out.write(chunk)
            written += len(chunk)


def _text_line(rng: random.Random) -> str:
    """Words up to 40 to 120 characters, the newline not counted."""
    length = rng.randint(40, 120)
    line = rng.choice(WORDS)
    while len(line) < length:
        line += " " + rng.choice(WORDS)
    line = line[:length]
    if line.endswith(" "):
        # Cut just after a word: a full stop in place of the space.
        line = line[:-1] + "."
    return line + "\n"


def count_lines(path: str) -> LineCounts:
    """What the built-in file's iterator reads: the figures the line
    scenarios check every competitor's passes against. Reading the file
    also leaves it in the page cache."""
    lines = chars = 0
    with open(path, encoding="utf-8") as file:
        for line in file:
            lines += 1
            chars += len(line)
    binary_lines = nbytes = 0
    with open(path, "rb") as binary:
        for raw in binary:
            binary_lines += 1
            nbytes += len(raw)
    if binary_lines != lines:
        # Only a lone "\r" splits text lines and not binary ones.
        raise RuntimeError(f"{path}: {lines} text lines but {binary_lines} binary ones")
    return {"lines": lines, "chars": chars, "bytes": nbytes}


def _make_entries(directory: str, count: int, with_dirs: bool) -> None:
    os.mkdir(directory)
    for i in range(count):
        path = os.path.join(directory, entry_name(i))
        if with_dirs and is_dir_entry(i):
            os.mkdir(path)
        else:
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))


def _settle_writes(paths: Paths, scenarios: Sequence[str], settings: Settings) -> None:
    """Flushes what the write scenarios dirtied, outside any measured window,
    so the next competitor starts from the same clean, cached files; the
    sparse file goes back to its full size with nothing allocated."""
    if "random-write" in scenarios:
        _sync(paths["write_file"])
    if "flush-heavy" in scenarios:
        _sync(paths["flush_file"])
    if "truncate-heavy" in scenarios:
        os.truncate(paths["sparse_file"], 0)
        os.truncate(paths["sparse_file"], settings.sparse_size)
        _sync(paths["sparse_file"])
    if "copy" in scenarios:
        # Removed before they are written back, and the removal itself (the
        # journal, discards) synced: the next competitor's copy then starts
        # with nothing of this one's in flight to the disk.
        head, tail = os.path.split(paths["copy_target"])
        for name in os.listdir(head):
            if name.startswith(tail + "."):
                os.unlink(os.path.join(head, name))
    if "copy" in scenarios or "atomic-rewrite" in scenarios:
        os.sync()


def _sync(path: str) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fdatasync(fd)
    finally:
        os.close(fd)


# ---------------------------------------------------------------------------
# Child processes


def _job(settings: Settings, paths: Paths, competitor: str, scenarios: Iterable[str]) -> Job:
    return {
        "competitor": competitor,
        "scenarios": list(scenarios),
        "seed": settings.seed,
        "file_size": settings.file_size,
        "seq_size": settings.seq_size,
        "block_size": settings.block_size,
        "chunk_size": settings.chunk_size,
        "inflight": settings.inflight,
        "seq_inflight": settings.seq_inflight,
        "meta_inflight": settings.meta_inflight,
        "sparse_size": settings.sparse_size,
        "warmup": settings.warmup,
        "duration": settings.duration,
        "memory_ops": settings.memory_ops,
        "small_file_size": settings.small_file_size,
        "stat_files": settings.stat_files,
        "scandir_entries": settings.scandir_entries,
        "copy_size": settings.copy_size,
        "rewrites": settings.rewrites,
        "cold_size": settings.cold_size,
        "lines_size": settings.lines_size,
        **paths,
    }


def _run_python(job: Job | ProbeJob, workdir: str, timeout: float) -> Any:
    """The JSON object the child prints (a ChildResult for a Job, an
    Availability for a ProbeJob); the caller names which. The job goes on
    the child's stdin: with --full it names 10,000 files, several times
    what Linux takes as one argument."""
    done = subprocess.run(
        [sys.executable, "-m", "quillmoss.bench.workloads"],
        input=json.dumps(job),
        cwd=workdir,  # never the source tree, whose quillmoss/ has no native module
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    if done.returncode != 0:
        tail = (done.stderr or done.stdout).strip().splitlines()[-1:] or [""]
        raise RuntimeError(f"exited {done.returncode}: {tail[0]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def probe_competitors(settings: Settings, paths: Paths, workdir: str) -> Availability:
    """{name: None when usable, else why not}."""
    python = [c for c in settings.competitors if c != "fio"]
    answers: Availability = {}
    if python:
        job: ProbeJob = {"probe": True, "competitors": python, "probe_file": paths["probe_file"]}
        try:
            found: Availability = _run_python(job, workdir, timeout=120)
            answers.update(found)
        except Exception as exc:
            answers.update({c: f"probe failed: {exc}" for c in python})
    if "fio" in settings.competitors:
        answers["fio"] = None if fio_runner.fio_path() else "fio is not installed"
    return answers


def round_order(competitors: Iterable[str], round_index: int) -> list[str]:
    """Round r starts with the r-th competitor; odd rounds run backwards, so
    no competitor always runs first, last or right after the same one."""
    order = list(competitors)
    if not order:
        return order
    if round_index % 2 == 0:
        shift = round_index % len(order)
        return order[shift:] + order[:shift]
    shift = (round_index + 1) % len(order)
    return list(reversed(order[shift:] + order[:shift]))


def _versions() -> dict[str, str | None]:
    from importlib import metadata

    found: dict[str, str | None] = {}
    for package in ("quillmoss", "aiofiles", "aiofile", "caio", "anyio", "uvloop"):
        try:
            found[package] = metadata.version(package)
        except metadata.PackageNotFoundError:
            found[package] = None
    if fio_runner.fio_path():
        try:
            out = subprocess.run(["fio", "--version"], capture_output=True, text=True, timeout=10)
            found["fio"] = out.stdout.strip()
        except (OSError, subprocess.SubprocessError):
            found["fio"] = None
    else:
        found["fio"] = None
    return found


class Progress(Protocol):
    def __call__(self, advance: int, description: str, total: int | None = None) -> None: ...


def _no_progress(advance: int, description: str, total: int | None = None) -> None:
    pass


def run_benchmark(settings: Settings, progress: Progress | None = None) -> BenchResult:
    """Returns the whole result as a JSON-ready dict. `progress(advance,
    description, total=None)` is told about each step."""
    from quillmoss.bench.info import info_report

    step = progress or _no_progress
    load_at_start = list(os.getloadavg())
    workdir = tempfile.mkdtemp(prefix="quillmoss-bench-", dir=settings.directory)
    try:
        step(0, "preparing files", total=3)
        paths = prepare_files(workdir, settings)
        step(1, "checking competitors")
        available = probe_competitors(settings, paths, workdir)
        usable = [c for c in settings.competitors if available.get(c) is None]
        python_scenarios = [s for s in SCENARIOS if s in settings.scenarios]
        fio_scenarios = [s for s in python_scenarios if s in fio_runner.FIO_PATTERNS]
        step(1, "measuring", total=2 + settings.rounds * len(usable) + 1)

        per_round: dict[str, list[dict[str, RoundOutcome]]] = {c: [] for c in usable}
        failures: dict[str, str] = {}
        budget = (settings.warmup + settings.duration + 2) * len(python_scenarios) * 4 + 60
        # A pass of a file system scenario can take far longer than the
        # duration for the slowest peers (a thread hop per entry or call).
        fs_scenarios = [s for s in python_scenarios if s in FS_SCENARIOS]
        budget += 120 * len(fs_scenarios)
        if "copy" in fs_scenarios:
            budget += settings.copy_size / 50e6
        # A whole pass of aiofiles's line iterator, a thread hop per line, runs
        # at well under 1 MB/s.
        budget += sum(settings.lines_size / 0.25e6 for s in python_scenarios if s in LINE_SCENARIOS)
        for r in range(settings.rounds):
            for competitor in round_order(usable, r):
                step(0, f"round {r + 1}/{settings.rounds}: {competitor}")
                job = _job(settings, paths, competitor, python_scenarios)
                results: dict[str, RoundOutcome]
                try:
                    if competitor == "fio":
                        job["scenarios"] = fio_scenarios
                        results = fio_runner.run_fio(job, timeout=budget)
                        for scenario in python_scenarios:
                            if scenario not in fio_scenarios:
                                results[scenario] = {
                                    "absent": fio_runner.ABSENT.get(scenario, "no fio pattern")
                                }
                    else:
                        results = _run_python(job, workdir, timeout=budget)["results"]
                    per_round[competitor].append(results)
                except Exception as exc:
                    failures.setdefault(competitor, f"{type(exc).__name__}: {exc}")
                finally:
                    _settle_writes(paths, python_scenarios, settings)
                step(1, f"round {r + 1}/{settings.rounds}: {competitor} done")

        step(0, "memory and idle loop")
        extras = _extras(settings, paths, workdir, usable)
        step(1, "done")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    for competitor, reason in failures.items():
        if not per_round.get(competitor):
            available[competitor] = reason
    titles = settings.titles()
    scenarios: dict[str, ScenarioReport] = {
        scenario: {
            "title": titles[scenario],
            **fold_scenario(scenario, settings.competitors, per_round),
        }
        for scenario in python_scenarios
    }

    report = info_report()
    report["machine"]["loadavg_at_start"] = load_at_start
    result: BenchResult = {
        "schema_version": SCHEMA_VERSION,
        "machine": report["machine"],
        "backend": report["backend"],
        "io_uring_setup": report["io_uring_setup"],
        "config": report["config"],
        "versions": _versions(),
        "settings": {k: v for k, v in dataclasses.asdict(settings).items()},
        "competitors": {
            c: {
                "available": available.get(c) is None,
                "reason": available.get(c),
                "round_failures": failures.get(c),
            }
            for c in settings.competitors
        },
        "lag_folding": LAG_FOLDING,
        "scenarios": scenarios,
    }
    result["memory"] = extras["memory"]
    result["idle_lag_ms"] = extras["idle_lag_ms"]
    result["errors"] = extras.get("errors", {})
    return result


def _extras(settings: Settings, paths: Paths, workdir: str, usable: Sequence[str]) -> Extras:
    """Memory growth over many operations, and the ticker's lateness on an
    idle loop (the floor every lag figure sits on)."""
    out: Extras = {"memory": None, "idle_lag_ms": {}}
    wanted = [("quillmoss", ["idle", "memory"] if settings.memory_ops else ["idle"])]
    if "quillmoss-uvloop" in usable:
        wanted.append(("quillmoss-uvloop", ["idle"]))
    if "quillmoss" not in usable:
        return out
    for competitor, scenarios in wanted:
        job = _job(settings, paths, competitor, scenarios)
        try:
            results: dict[str, Outcome] = _run_python(job, workdir, timeout=600)["results"]
        except Exception as exc:
            out.setdefault("errors", {})[competitor] = str(exc)
            continue
        loop = "uvloop" if competitor.endswith("uvloop") else "asyncio"
        for scenario, result in results.items():
            if "error" in result:
                out.setdefault("errors", {})[f"{competitor} {scenario}"] = result["error"]
        idle = results["idle"]
        if "lag_p99_ms" in idle:
            out["idle_lag_ms"][loop] = {
                "lag_p50_ms": idle["lag_p50_ms"],
                "lag_p99_ms": idle["lag_p99_ms"],
                "lag_max_ms": idle["lag_max_ms"],
                "lag_samples": idle["lag_samples"],
            }
        memory = results.get("memory")
        if memory is not None and "rss_growth" in memory:
            out["memory"] = memory
    return out


def fold_scenario(
    scenario: str,
    competitors: Iterable[str],
    per_round: Mapping[str, Sequence[Mapping[str, RoundOutcome]]],
) -> FoldedScenario:
    """One scenario's rows from every competitor's rounds. A competitor that
    said it has no way to run the scenario is absent (not failed); one whose
    every round failed is failed; rounds that failed beside measured ones are
    counted on the row."""
    key, unit = METRIC[scenario]
    rows: dict[str, Row] = {}
    absent: dict[str, str] = {}
    failed: dict[str, str] = {}
    for competitor in competitors:
        got = [r[scenario] for r in per_round.get(competitor, []) if scenario in r]
        measured = [g for g in got if "absent" not in g and "error" not in g]
        errors = [g["error"] for g in got if "error" in g]
        if measured:
            rows[competitor] = summarize(measured, key)
            if errors:
                rows[competitor]["failed_rounds"] = len(errors)
        elif any("absent" in g for g in got):
            absent[competitor] = next(g["absent"] for g in got if "absent" in g)
        elif errors:
            failed[competitor] = errors[0]
    quill_row = rows.get("quillmoss")
    quill = None if quill_row is None else quill_row["median"]
    for row in rows.values():
        row["ratio"] = quill / row["median"] if quill and row["median"] else None
    return {
        "metric": key,
        "unit": unit,
        "results": rows,
        "absent": absent,
        "failed": failed,
        "ratios": {loop: loop_ratios(rows, competitor) for competitor, loop in LAG_LOOPS},
    }


def summarize(rounds: Sequence[Measurement], key: MetricKey) -> Row:
    """Median and spread of the throughput over rounds; the latencies and the
    lag p50 and p99 are the medians of each round's percentiles, the lag max
    is the worst tick of any round (a stall is the figure that matters, even
    when one round saw it)."""
    values = [r[key] for r in rounds]
    median = statistics.median(values)
    maxima = [worst for r in rounds if (worst := r.get("lag_max_ms")) is not None]

    def med(field: Literal["p50_us", "p99_us", "lag_p50_ms", "lag_p99_ms"]) -> float | None:
        got = [value for r in rounds if (value := r.get(field)) is not None]
        return statistics.median(got) if got else None

    return {
        "median": median,
        "min": min(values),
        "max": max(values),
        "spread_pct": (max(values) - min(values)) / median * 100 if median else None,
        "p50_us": med("p50_us"),
        "p99_us": med("p99_us"),
        "lag_p50_ms": med("lag_p50_ms"),
        "lag_p99_ms": med("lag_p99_ms"),
        "lag_max_ms": max(maxima) if maxima else None,
        "lag_max_ms_by_round": maxima,
        "rounds": values,
    }
