"""The JSON objects the benchmark passes around: the jobs the parent hands each
child, the figures a child prints back, and the result the report reads.

The outcomes of one scenario are final, so that a key test (``"error" in
outcome``) tells them apart. Keys marked NotRequired are absent from some
objects on purpose: a job carries only what its scenarios read, and a result
saved by an earlier version lacks what was added since.
"""

from typing import Literal, NotRequired, TypedDict, final

# ---------------------------------------------------------------------------
# Parent to child


class LineCounts(TypedDict):
    """What the built-in file's iterator reads from the line scenarios' text
    file: its lines, their characters (text mode, UTF-8) and bytes."""

    lines: int
    chars: int
    bytes: int


class Paths(TypedDict):
    """The files every competitor uses, made once by the parent, and what the
    built-in reads from the text file (the line scenarios check each pass
    against it)."""

    read_file: str
    seq_file: str
    write_file: str
    probe_file: str
    flush_file: str
    sparse_file: str
    small_files: list[str]
    # The file system scenarios' files, named by entry_name() inside the
    # directories; made only when their scenario runs.
    stat_dir: str
    scandir_dir: str
    copy_source: str
    # Each copy goes to a new file named after this one.
    copy_target: str
    rewrite_file: str
    # Made only when a scenario that reads them runs (and the counts then
    # filled in).
    cold_file: str
    lines_file: str
    lines_expected: LineCounts


class Job(TypedDict):
    """One competitor's run over some scenarios. Each scenario reads only the
    settings and files it needs, so a job carries those of its scenarios."""

    competitor: str
    scenarios: list[str]
    seed: NotRequired[int]
    file_size: NotRequired[int]
    seq_size: NotRequired[int]
    block_size: NotRequired[int]
    chunk_size: NotRequired[int]
    inflight: NotRequired[int]
    seq_inflight: NotRequired[int]
    meta_inflight: NotRequired[int]
    sparse_size: NotRequired[int]
    warmup: NotRequired[float]
    duration: NotRequired[float]
    memory_ops: NotRequired[int]
    small_file_size: NotRequired[int]
    stat_files: NotRequired[int]
    scandir_entries: NotRequired[int]
    copy_size: NotRequired[int]
    rewrites: NotRequired[int]
    cold_size: NotRequired[int]
    lines_size: NotRequired[int]
    read_file: NotRequired[str]
    seq_file: NotRequired[str]
    write_file: NotRequired[str]
    probe_file: NotRequired[str]
    flush_file: NotRequired[str]
    sparse_file: NotRequired[str]
    small_files: NotRequired[list[str]]
    stat_dir: NotRequired[str]
    scandir_dir: NotRequired[str]
    copy_source: NotRequired[str]
    copy_target: NotRequired[str]
    rewrite_file: NotRequired[str]
    cold_file: NotRequired[str]
    lines_file: NotRequired[str]
    lines_expected: NotRequired[LineCounts]


class ProbeJob(TypedDict):
    """Asks a child which of `competitors` can open and read `probe_file` (or
    stat it, for those measured in the file system scenarios only)."""

    probe: Literal[True]
    competitors: list[str]
    probe_file: str


# {competitor: None when usable, else why not}
Availability = dict[str, str | None]

# ---------------------------------------------------------------------------
# Child to parent


class LagFigures(TypedDict):
    """The 1 ms ticker's lateness in ms (None when it never ticked)."""

    lag_p50_ms: float | None
    lag_p99_ms: float | None
    lag_max_ms: float | None
    lag_samples: int


@final
class Measurement(LagFigures):
    """What one measured window gives."""

    ops: int
    bytes: int
    elapsed_s: float
    ops_per_s: float
    mb_per_s: float
    p50_us: float | None
    p99_us: float | None


@final
class MemoryFigures(TypedDict):
    """RSS before and after many quillmoss operations."""

    ops: int
    warmup_ops: int
    elapsed_s: float
    ops_per_s: float
    rss_before: int
    rss_after: int
    rss_growth: int
    # len(gc.get_objects()) after a full collection.
    gc_objects_before: int
    gc_objects_after: int
    gc_objects_growth: int


@final
class AbsentOutcome(TypedDict):
    """The competitor has no way to run the scenario."""

    absent: str


@final
class FailedOutcome(TypedDict):
    """The scenario raised."""

    error: str


# A scenario compared across competitors, in one round.
RoundOutcome = Measurement | AbsentOutcome | FailedOutcome
# Any scenario a child runs, the memory check included.
Outcome = Measurement | MemoryFigures | AbsentOutcome | FailedOutcome


class ChildResult(TypedDict):
    competitor: str
    results: dict[str, Outcome]


# ---------------------------------------------------------------------------
# The result


class Machine(TypedDict):
    nproc: int | None
    cpu: str
    kernel: str
    python: str
    loadavg: list[float] | None
    loadavg_at_start: NotRequired[list[float]]


class SetupCheck(TypedDict):
    works: bool
    detail: str


class InfoReport(TypedDict):
    backend: dict[str, str | bool]
    machine: Machine
    io_uring_setup: SetupCheck
    config: dict[str, int]


class Row(TypedDict):
    """One competitor's figures in one scenario, folded over the rounds."""

    median: float
    min: float
    max: float
    spread_pct: float | None
    p50_us: float | None
    p99_us: float | None
    lag_p50_ms: float | None
    lag_p99_ms: float | None
    lag_max_ms: float | None
    lag_max_ms_by_round: list[float]
    rounds: list[float]
    # Set once every row of the scenario is folded.
    ratio: NotRequired[float | None]
    failed_rounds: NotRequired[int]


class LoopRatios(TypedDict):
    """quillmoss on one loop in one scenario: its median, that median over
    each reference's (None where either side was not measured), and the
    loop lag it caused. The keys are the same in every scenario and run."""

    competitor: str
    median: float | None
    ceiling: float | None
    aiofiles: float | None
    # The aiofile/caio variant with the highest median, and the ratio to it.
    best_aiofile: float | None
    best_aiofile_name: str | None
    to_thread: float | None
    fio: float | None
    lag_p50_ms: float | None
    lag_p99_ms: float | None
    lag_max_ms: float | None


class FoldedScenario(TypedDict):
    metric: str
    unit: str
    results: dict[str, Row]
    absent: dict[str, str]
    failed: dict[str, str]
    # {"asyncio": quillmoss's ratios, "uvloop": quillmoss-uvloop's}; saved
    # results of schema version 1 lack it.
    ratios: dict[str, LoopRatios]


class ScenarioReport(FoldedScenario):
    title: str


class CompetitorStatus(TypedDict):
    available: bool
    reason: str | None
    round_failures: str | None


class Extras(TypedDict):
    memory: MemoryFigures | None
    idle_lag_ms: dict[str, LagFigures]
    errors: NotRequired[dict[str, str]]


class Goal(TypedDict):
    """A goal, its measured figure and whether it is met (None when a side of
    it could not be measured). The loop-lag goal also says where."""

    scenario: str
    goal: str
    measured: float | None
    met: bool | None
    worst: NotRequired[str | None]
    misses: NotRequired[dict[str, float]]
    per_scenario: NotRequired[dict[str, dict[str, float]]]


class BenchResult(TypedDict):
    """What --json writes. Tools should read `schema_version` first: it goes
    up whenever a key changes meaning or goes away (keys only added leave it
    as it is). Version 2: the reference competitor is "ceiling" (a loop that
    never yields; version 1 had "blocking", which yielded after every call),
    each scenario has "ratios", memory has the gc object counts, and
    "errors" is always there. Every run writes the same keys; a figure that
    could not be measured is null."""

    schema_version: NotRequired[int]
    machine: Machine
    backend: dict[str, str | bool]
    io_uring_setup: SetupCheck
    config: dict[str, int]
    versions: dict[str, str | None]
    settings: dict[str, object]
    competitors: dict[str, CompetitorStatus]
    lag_folding: NotRequired[dict[str, float | str]]
    scenarios: dict[str, ScenarioReport]
    memory: NotRequired[MemoryFigures | None]
    idle_lag_ms: NotRequired[dict[str, LagFigures]]
    errors: NotRequired[dict[str, str]]
    # Saved by versions that kept only the idle loop's p99.
    idle_lag_p99_ms: NotRequired[dict[str, float | None]]
    # Added once the goals are evaluated.
    goals: NotRequired[list[Goal]]
