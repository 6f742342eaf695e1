"""`python -m quillmoss info` and `bench`: they run, and what they write has the
promised shape. Speed is the benchmark's business, never a test's."""

import argparse
import asyncio
import json
import os
import pathlib
import subprocess
import sys
import time
from collections.abc import Callable, Coroutine
from typing import Any, NoReturn, cast

import pytest

from quillmoss.bench import cli, report, runner, workloads
from quillmoss.bench.fio import FIO_PATTERNS, fio_command
from quillmoss.bench.runner import (
    ALL_COMPETITORS,
    FS_SCENARIOS,
    SCENARIOS,
    fold_scenario,
    round_order,
)
from quillmoss.bench.shapes import BenchResult, Job, LoopRatios, ProbeJob, RoundOutcome

TINY_BENCH = [
    "--duration",
    "0.05",
    "--warmup",
    "0.02",
    "--rounds",
    "2",
    "--file-size",
    "1M",
    "--seq-size",
    "2M",
    "--chunk-size",
    "256K",
    "--small-files",
    "20",
    "--memory-ops",
    "2000",
    "--meta-inflight",
    "2",
    "--sparse-size",
    "4M",
    "--stat-files",
    "300",
    "--scandir-entries",
    "400",
    "--copy-size",
    "4M",
    "--rewrites",
    "20",
    "--cold-size",
    "4M",
    "--lines-size",
    "256K",
    "--competitors",
    "quillmoss,ceiling,aiofiles,aiofile-thread,anyio,to_thread,fio",
]
LAGS = ("lag_p50_ms", "lag_p99_ms", "lag_max_ms")
TOP_LEVEL_KEYS = {
    "schema_version",
    "machine",
    "backend",
    "io_uring_setup",
    "config",
    "versions",
    "settings",
    "competitors",
    "lag_folding",
    "scenarios",
    "memory",
    "idle_lag_ms",
    "errors",
    "goals",
}
SCENARIO_KEYS = {"title", "metric", "unit", "results", "absent", "failed", "ratios"}


def run_cli(
    tmp_path: pathlib.Path, *args: str, timeout: float = 150
) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "quillmoss", *args],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def test_info_reports_backend_kernel_setup_and_config(
    tmp_path: pathlib.Path, expected_backend: str
) -> None:
    done = run_cli(tmp_path, "info", "--json", "info.json")
    assert done.returncode == 0, done.stderr
    for words in ("backend", "kernel release", "io_uring setup", "io_worker_count"):
        assert words in done.stdout
    report = json.loads((tmp_path / "info.json").read_text())
    assert report["backend"]["backend"] == expected_backend
    # The direct set-up attempt and the module's probe agree.
    assert report["io_uring_setup"]["works"] == (expected_backend == "io_uring")
    assert report["machine"]["kernel"]
    assert "buffer_pool_max" in report["config"]


@pytest.mark.timeout(200)
def test_bench_writes_table_json_markdown_and_plot(tmp_path: pathlib.Path) -> None:
    done = run_cli(
        tmp_path,
        "bench",
        *TINY_BENCH,
        "--json",
        "out.json",
        "--markdown",
        "out.md",
        "--plot",
        "out.png",
    )
    assert done.returncode == 0, done.stderr
    for words in ("goals", "quillmoss / it", "lag p50 ms", "lag max ms"):
        assert words in done.stdout
    # fio runs only where the kernel gives it io_uring; where it runs, it is
    # reported absent from the scenarios it has no operation for.
    assert "fio absent: fio has no truncate" in done.stdout or "skipped fio" in done.stdout
    result = json.loads((tmp_path / "out.json").read_text())

    # The keys tools read are there in every run, measured or not.
    assert result["schema_version"] == report.SCHEMA_VERSION
    assert set(result) == TOP_LEVEL_KEYS
    assert result["errors"] == {}
    assert set(result["scenarios"]) == set(SCENARIOS)
    competitors = result["competitors"]
    assert set(competitors) == {
        "quillmoss",
        "ceiling",
        "aiofiles",
        "aiofile-thread",
        "anyio",
        "to_thread",
        "fio",
    }
    for name, state in competitors.items():
        # Either measured, or skipped with a reason (fio under a seccomp
        # filter that refuses io_uring, for one); never silently absent.
        assert state["available"] == (state["reason"] is None), name
    available = {n for n, s in competitors.items() if s["available"]}
    for scenario, data in result["scenarios"].items():
        rows = data["results"]
        # Nothing failed; each competitor sits out what it cannot express,
        # as absent.
        assert data["failed"] == {}, scenario
        fs = scenario in FS_SCENARIOS
        absent = {"fio"} if scenario not in FIO_PATTERNS else set()
        absent |= {"aiofile-thread"} if fs else {"anyio", "to_thread"}
        absent |= {"aiofiles", "anyio"} if scenario == "copy" else set()
        # Batches are quillmoss's own call: the peers have none.
        absent |= {"aiofiles", *workloads.CAIO_CONTEXTS} if scenario == "batch-read" else set()
        assert set(data["absent"]) == absent & available, scenario
        assert set(rows) == available - absent, scenario
        assert rows["quillmoss"]["ratio"] == pytest.approx(1.0)
        assert set(data) == SCENARIO_KEYS, scenario
        check_ratios(data["ratios"], rows, scenario)
        for name, row in rows.items():
            assert len(row["rounds"]) == 2
            assert row["min"] <= row["median"] <= row["max"]
            assert row["median"] > 0 and row["p50_us"] <= row["p99_us"]
            if name == "fio":  # no event loop, so no lag
                assert [row[f] for f in LAGS] == [None, None, None]
                continue
            assert all(isinstance(row[f], float) for f in LAGS), (scenario, name)
            assert row["lag_p50_ms"] <= row["lag_p99_ms"] <= row["lag_max_ms"]
            assert len(row["lag_max_ms_by_round"]) == 2
            assert row["lag_max_ms"] == max(row["lag_max_ms_by_round"])
    assert set(result["lag_folding"]) >= set(LAGS)

    memory = result["memory"]
    assert memory["ops"] == 2000
    assert memory["rss_growth"] == memory["rss_after"] - memory["rss_before"]
    assert memory["gc_objects_before"] > 0
    assert memory["gc_objects_growth"] == memory["gc_objects_after"] - memory["gc_objects_before"]
    idle = result["idle_lag_ms"]
    assert set(idle) == {"asyncio"}
    assert idle["asyncio"]["lag_samples"] > 0
    assert (
        idle["asyncio"]["lag_p50_ms"]
        <= idle["asyncio"]["lag_p99_ms"]
        <= idle["asyncio"]["lag_max_ms"]
    )

    goals = result["goals"]
    assert {g["scenario"] for g in goals} == {s for s, _, _ in report.RATIO_GOALS} | {
        "loop-lag",
        "memory",
    }
    for goal in goals:
        assert goal["met"] in (True, False, None)
        assert (goal["met"] is None) == (goal["measured"] is None)
    (lag,) = [g for g in goals if g["scenario"] == "loop-lag"]
    assert set(lag["per_scenario"]["asyncio"]) == set(SCENARIOS)

    assert (tmp_path / "out.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    markdown = (tmp_path / "out.md").read_text()
    assert "| random-read | **quillmoss** |" in markdown

    # A saved result reports the same without measuring again.
    again = run_cli(tmp_path, "bench", "--load", "out.json", "--markdown", "again.md", timeout=60)
    assert again.returncode == 0, again.stderr
    assert (tmp_path / "again.md").read_text() == markdown


def check_ratios(
    ratios: dict[str, dict[str, Any]], rows: dict[str, dict[str, Any]], scenario: str
) -> None:
    """quillmoss's ratios on each loop: every key, and each ratio the
    medians give (None where a side was not measured: uvloop is not)."""
    assert set(ratios) == {"asyncio", "uvloop"}
    for loop, competitor in (("asyncio", "quillmoss"), ("uvloop", "quillmoss-uvloop")):
        got = ratios[loop]
        assert set(got) == set(LoopRatios.__required_keys__), scenario
        assert got["competitor"] == competitor
        quill = rows.get(competitor)
        for key in ("ceiling", "aiofiles", "to_thread", "fio"):
            if quill is None or key not in rows:
                assert got[key] is None, (scenario, loop, key)
            else:
                expected = quill["median"] / rows[key]["median"]
                assert got[key] == pytest.approx(expected), (scenario, loop, key)
    assert ratios["asyncio"]["lag_p99_ms"] == rows["quillmoss"]["lag_p99_ms"]
    best = ratios["asyncio"]["best_aiofile_name"]
    assert best == ("aiofile-thread" if "aiofile-thread" in rows else None), scenario


@pytest.mark.parametrize(
    "text, expected",
    [
        ("4096", 4096),
        ("4K", 4096),
        ("4KiB", 4096),
        ("64M", 64 << 20),
        ("1G", 1 << 30),
        ("2mb", 2 << 20),
    ],
)
def test_sizes(text: str, expected: int) -> None:
    assert cli.size(text) == expected


@pytest.mark.parametrize(
    "argv",
    [
        ["bench", "--file-size", "0"],
        ["bench", "--file-size", "lots"],
        ["bench", "--inflight", "0"],
        ["bench", "--duration", "-1"],
        ["bench", "--competitors", "quillmoss,nonesuch"],
        ["bench", "--scenarios", ""],
        ["nonesuch"],
    ],
)
def test_bad_arguments_are_refused(argv: list[str]) -> None:
    with pytest.raises(SystemExit) as stop:
        cli.build_parser().parse_args(argv)
    assert stop.value.code == 2


@pytest.mark.parametrize(
    "argv, field, expected",
    [
        (["bench"], "competitors", ALL_COMPETITORS),
        (["bench", "--competitors", "aiofiles"], "competitors", ("quillmoss", "aiofiles")),
        (["bench", "--full"], "seq_size", 1 << 30),
        (["bench", "--full"], "small_files", 10_000),
        (["bench", "--memory-ops", "-5"], "memory_ops", 0),
        (["bench", "--copy-size", "4M"], "copy_size", 4 << 20),
        (["bench", "--stat-files", "300"], "stat_files", 300),
    ],
)
def test_settings(argv: list[str], field: str, expected: object) -> None:
    settings = cli.settings_from(cli.build_parser().parse_args(argv))
    assert getattr(settings, field) == expected


def test_round_order_moves_every_competitor_around() -> None:
    names = ["a", "b", "c", "d"]
    orders = [round_order(names, r) for r in range(4)]
    for order in orders:
        assert sorted(order) == names
    assert {order[0] for order in orders} == set(names)
    assert {order[-1] for order in orders} == set(names)


def test_size_error_is_an_argparse_error() -> None:
    with pytest.raises(argparse.ArgumentTypeError):
        cli.size("-4K")


def test_measure_ends_even_when_the_workers_never_yield() -> None:
    """Awaiting a future that is already done does not yield to the loop; the
    window still closes, and the starved ticker shows up as lag."""
    from quillmoss.bench.workloads import measure

    async def done_at_once() -> bytes:
        return b"x"

    def never_yields(window: workloads.Window) -> Coroutine[Any, Any, None]:
        async def run() -> None:
            while not window.stopped:
                started = time.perf_counter()
                window.done(started, len(await done_at_once()))

        return run()

    result = asyncio.run(measure([never_yields], warmup=0.01, duration=0.05))
    assert result["ops"] > 0
    p99 = result["lag_p99_ms"]
    assert result["lag_samples"] >= 1 and p99 is not None and p99 > 0


def test_passes_repeat_for_the_duration_and_a_pass_that_never_yields_is_lag() -> None:
    """The ceiling's passes hold the loop from start to end: the
    ticker sees one tick as late as the whole window."""

    async def never_yields(window: workloads.Window) -> None:
        started = time.perf_counter()
        while time.perf_counter() - started < 0.01:
            pass
        window.ops += 1

    result = asyncio.run(workloads.measure_passes(never_yields, duration=0.05))
    assert result["ops"] >= 2
    assert result["elapsed_s"] >= 0.05
    assert result["lag_samples"] == 1
    p99 = result["lag_p99_ms"]
    assert p99 is not None and p99 >= 45


@pytest.mark.parametrize(
    "lateness, expected",
    [
        # 1..100 ms in any order: nearest rank, so p99 is the 99th value, not the largest.
        ([k / 1000 for k in range(100, 0, -1)], (50.0, 99.0, 100.0, 100)),
        # One stall among a hundred ticks shows only in the max.
        ([0.0001] * 99 + [0.050], (0.1, 0.1, 50.0, 100)),
        ([0.002], (2.0, 2.0, 2.0, 1)),
        ([], (None, None, None, 0)),
    ],
)
def test_lag_summary(
    lateness: list[float], expected: tuple[float | None, float | None, float | None, int]
) -> None:
    got = workloads.lag_summary(lateness)
    assert (
        got["lag_p50_ms"],
        got["lag_p99_ms"],
        got["lag_max_ms"],
        got["lag_samples"],
    ) == pytest.approx(expected)


def _round(ops: float, p99: float, worst: float) -> dict[str, float]:
    return {
        "ops_per_s": ops,
        "p50_us": 1.0,
        "p99_us": 2.0,
        "lag_p50_ms": 0.1,
        "lag_p99_ms": p99,
        "lag_max_ms": worst,
    }


def test_rounds_fold_into_rows_absent_and_failed() -> None:
    rounds: dict[str, list[dict[str, Any]]] = {
        "quillmoss": [_round(100, 0.5, 0.9), _round(300, 0.7, 5.0), _round(200, 0.6, 1.0)],
        "ceiling": [_round(50, 2.0, 3.0), {"error": "OSError: boom"}],
        "fio": [{"absent": "fio has no truncate"}] * 3,
        "aiofiles": [{"error": "OSError: boom"}],
        "aiofile-thread": [],  # never ran: no row of any kind
    }
    # Partial rounds on purpose: only what folding reads.
    per_round = {
        name: [{"flush-heavy": cast(RoundOutcome, r)} for r in got] for name, got in rounds.items()
    }
    folded = fold_scenario("flush-heavy", list(rounds), per_round)
    quill = folded["results"]["quillmoss"]
    assert quill["median"] == 200 and quill["ratio"] == 1.0
    # p99: median of the rounds; max: the worst tick of any round.
    assert quill["lag_p99_ms"] == 0.6 and quill["lag_max_ms"] == 5.0
    assert quill["lag_max_ms_by_round"] == [0.9, 5.0, 1.0]
    assert folded["results"]["ceiling"]["failed_rounds"] == 1
    assert folded["results"]["ceiling"]["ratio"] == 4.0
    assert folded["absent"] == {"fio": "fio has no truncate"}
    assert folded["failed"] == {"aiofiles": "OSError: boom"}
    assert set(folded["results"]) == {"quillmoss", "ceiling"}


def test_lag_goal_covers_both_loops_and_names_the_misses() -> None:
    def result(*rows: tuple[str, dict[str, dict[str, float | None]]]) -> BenchResult:
        # Only what the goal reads: the lag of each row.
        return cast(BenchResult, {"scenarios": {s: {"results": dict(r)} for s, r in rows}})

    missing = report.lag_goal(
        result(
            ("a", {"quillmoss": {"lag_p99_ms": 0.5}, "quillmoss-uvloop": {"lag_p99_ms": 1.5}}),
            ("b", {"quillmoss": {"lag_p99_ms": 2.0}, "ceiling": {"lag_p99_ms": 9.0}}),
            ("c", {"fio": {"lag_p99_ms": None}}),
        )
    )
    assert missing["met"] is False and missing["measured"] == 2.0
    assert missing["worst"] == "b on asyncio"
    assert missing["misses"] == {"b on asyncio": 2.0, "a on uvloop": 1.5}
    assert list(missing["misses"]) == ["b on asyncio", "a on uvloop"]

    met = report.lag_goal(result(("a", {"quillmoss": {"lag_p99_ms": 0.9}})))
    assert met["met"] is True and met["misses"] == {} and met["worst"] == "a on asyncio"
    assert report.lag_goal(result(("a", {"ceiling": {"lag_p99_ms": 0.1}})))["met"] is None


class _LacksFlushFailsTruncate(workloads.CeilingHandle):
    # The arguments go unused: object takes whatever the base is given.
    def flusher(self, worker: object) -> NoReturn:
        raise workloads.Absent("no way to make data durable")

    def truncater(self, worker: object, size: object) -> Callable[[object, object], NoReturn]:
        def fail(offset: object, data: object) -> NoReturn:
            raise OSError("truncate refused")

        return fail


def test_a_missing_operation_is_absent_and_a_failing_one_spares_the_rest(
    tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    for name in ("write.bin", "flush.bin", "sparse.bin"):
        (tmp_path / name).write_bytes(bytes(1 << 16))
    monkeypatch.setitem(
        workloads.HANDLES, "partial", (_LacksFlushFailsTruncate, workloads.ceiling_slurp)
    )
    job: Job = {
        "competitor": "partial",
        "scenarios": ["flush-heavy", "truncate-heavy", "random-write"],
        "seed": 1,
        "file_size": 1 << 16,
        "block_size": 4096,
        "inflight": 2,
        "meta_inflight": 2,
        "sparse_size": 1 << 16,
        "warmup": 0.01,
        "duration": 0.03,
        "write_file": str(tmp_path / "write.bin"),
        "flush_file": str(tmp_path / "flush.bin"),
        "sparse_file": str(tmp_path / "sparse.bin"),
    }
    try:
        results = workloads.run_job(job)["results"]
    finally:
        asyncio.set_event_loop(None)
    assert results["flush-heavy"] == {"absent": "no way to make data durable"}
    assert results["truncate-heavy"] == {"error": "OSError: truncate refused"}
    written = results["random-write"]
    assert "ops" in written and written["ops"] > 0


def _fs_result(medians: dict[str, dict[str, float]]) -> BenchResult:
    # Only what the goals read: medians and lags of the rows.
    return cast(
        BenchResult,
        {
            "scenarios": {
                scenario: {
                    "results": {
                        name: {"median": median, "lag_p99_ms": 0.5} for name, median in rows.items()
                    }
                }
                for scenario, rows in medians.items()
            },
            "memory": None,
        },
    )


@pytest.mark.parametrize(
    "medians, expected",
    [
        (
            {
                "stat-gather": {"quillmoss": 300.0, "ceiling": 500.0, "aiofiles": 50.0},
                "scandir": {"quillmoss": 70.0, "ceiling": 100.0},
                "copy": {"quillmoss": 950.0, "ceiling": 1000.0},
            },
            {
                ("stat-gather", "ceiling"): (0.6, True),
                ("stat-gather", "aiofiles"): (6.0, True),
                ("scandir", "ceiling"): (0.7, False),
                ("copy", "ceiling"): (0.95, True),
            },
        ),
        # A peer that could not be measured leaves its goal unjudged.
        (
            {
                "stat-gather": {"quillmoss": 300.0, "ceiling": 1000.0},
                "copy": {"ceiling": 1000.0},
            },
            {
                ("stat-gather", "ceiling"): (0.3, False),
                ("stat-gather", "aiofiles"): (None, None),
                ("scandir", "ceiling"): (None, None),
                ("copy", "ceiling"): (None, None),
            },
        ),
    ],
)
def test_file_system_goals(
    medians: dict[str, dict[str, float]],
    expected: dict[tuple[str, str], tuple[float | None, bool | None]],
) -> None:
    goals = report.evaluate_goals(_fs_result(medians))
    got = {}
    for goal in goals:
        for (scenario, against), _ in expected.items():
            if goal["scenario"] == scenario and goal["goal"].startswith(f"quillmoss / {against} "):
                got[scenario, against] = (goal["measured"], goal["met"])
    assert got.keys() == expected.keys()
    for key, (ratio, met) in expected.items():
        assert got[key][1] is met, key
        assert got[key][0] == (None if ratio is None else pytest.approx(ratio)), key
    (lag,) = [g for g in goals if g["scenario"] == "loop-lag"]
    assert set(lag["per_scenario"]["asyncio"]) == {
        s for s, rows in medians.items() if "quillmoss" in rows
    }


def test_ratios_pick_the_best_aiofile_and_leave_the_unmeasured_out() -> None:
    def row(median: float) -> Any:
        return {"median": median, "lag_p50_ms": 0.1, "lag_p99_ms": 0.4, "lag_max_ms": 2.0}

    rows = {
        "quillmoss": row(600.0),
        "ceiling": row(1000.0),
        "aiofiles": row(50.0),
        "aiofile-uring": row(300.0),
        "aiofile-thread": row(400.0),
        "fio": row(1200.0),
    }
    got = report.loop_ratios(rows, "quillmoss")
    assert (got["ceiling"], got["aiofiles"], got["fio"]) == pytest.approx((0.6, 12.0, 0.5))
    assert got["best_aiofile_name"] == "aiofile-thread"
    assert got["best_aiofile"] == pytest.approx(1.5)
    assert got["to_thread"] is None
    assert (got["lag_p99_ms"], got["lag_max_ms"]) == (0.4, 2.0)
    # A loop quillmoss was not measured on: every figure None, the keys kept.
    missing = report.loop_ratios(rows, "quillmoss-uvloop")
    assert missing.keys() == got.keys()
    names = {"competitor", "best_aiofile_name"}
    assert {k: v for k, v in missing.items() if k not in names} == dict.fromkeys(set(got) - names)


@pytest.mark.parametrize(
    "memory, expected",
    [
        ({"ops": 10, "rss_growth": 4096, "gc_objects_growth": 0}, [True, True]),
        ({"ops": 10, "rss_growth": 2 << 20, "gc_objects_growth": 3}, [False, False]),
        # Saved before the gc count was kept: that goal is unjudged.
        ({"ops": 10, "rss_growth": 0}, [True, None]),
        (None, [None, None]),
    ],
)
def test_memory_goals(memory: dict[str, int] | None, expected: list[bool | None]) -> None:
    goals = report.memory_goals(cast(Any, memory))
    assert [g["met"] for g in goals] == expected
    assert [g["goal"].split(" <=")[0] for g in goals] == ["RSS growth", "gc-tracked objects growth"]


def _run_job(job: Job) -> dict[str, Any]:
    try:
        return cast(dict[str, Any], workloads.run_job(job)["results"])
    finally:
        asyncio.set_event_loop(None)


def test_the_ceiling_never_yields_so_the_ticker_starves(tmp_path: pathlib.Path) -> None:
    """One worker, back to back: the ticker wakes once, after the window,
    and that lateness is what the ceiling's lag shows."""
    data = tmp_path / "read.bin"
    data.write_bytes(bytes(1 << 16))
    small = tmp_path / "small.bin"
    small.write_bytes(b"s" * 512)
    job: Job = {
        "competitor": "ceiling",
        "scenarios": ["random-read", "small-files"],
        "seed": 1,
        "file_size": 1 << 16,
        "block_size": 4096,
        "inflight": 8,
        "warmup": 0.01,
        "duration": 0.05,
        "read_file": str(data),
        "small_files": [str(small)],
    }
    for scenario, got in _run_job(job).items():
        assert got["ops"] > 0, scenario
        assert got["lag_samples"] == 1, scenario
        assert got["lag_max_ms"] >= 50, scenario


def _lines_job(tmp_path: pathlib.Path, competitor: str) -> Job:
    path = tmp_path / "lines.txt"
    runner.write_text_file(str(path), 48 << 10, seed=3)
    probe = tmp_path / "probe.txt"
    probe.write_text("probe\n")
    return {
        "competitor": competitor,
        "scenarios": ["lines-text", "lines-binary"],
        "duration": 0.02,
        "lines_file": str(path),
        "probe_file": str(probe),
        "lines_expected": runner.count_lines(str(path)),
    }


@pytest.mark.parametrize("competitor", ["quillmoss", "ceiling", "aiofiles", "aiofile-thread"])
def test_line_passes_are_checked_against_the_builtin(
    tmp_path: pathlib.Path, competitor: str
) -> None:
    job = _lines_job(tmp_path, competitor)
    expected = job["lines_expected"]
    for scenario, got in _run_job(job).items():
        assert got["ops"] >= 1, (scenario, got)
        assert got["bytes"] == got["ops"] * expected["bytes"]
    # A count that differs from the built-in's fails the scenario.
    job["lines_expected"] = {**expected, "lines": expected["lines"] + 1}
    for scenario, got in _run_job(job).items():
        assert "the built-in read" in got["error"], scenario


def test_text_file_has_whole_lines_of_40_to_120_characters(tmp_path: pathlib.Path) -> None:
    path = tmp_path / "lines.txt"
    runner.write_text_file(str(path), 200_000, seed=5)
    raw = path.read_bytes()
    assert 199_000 < len(raw) <= 200_000 and raw.endswith(b"\n")
    lines = raw.decode().split("\n")[:-1]
    assert all(40 <= len(line) <= 120 for line in lines)
    counts = runner.count_lines(str(path))
    assert counts == {"lines": len(lines), "chars": len(raw.decode()), "bytes": len(raw)}
    # Some characters take more than one byte.
    assert counts["chars"] < counts["bytes"]


def test_cold_reads_start_from_dropped_pages(tmp_path: pathlib.Path) -> None:
    path = tmp_path / "cold.bin"
    size = 4 << 20
    path.write_bytes(bytes(size))
    fd = os.open(path, os.O_RDONLY)
    try:
        # Just written: cached, so the check below has something to see.
        assert workloads.cached_fraction(fd, size) > 0.9
        try:
            workloads.drop_cached_pages(str(path), size)
        except RuntimeError as exc:
            assert "tmpfs" in str(exc)
            pytest.skip(f"the temporary directory keeps its pages: {exc}")
        # Finding out does not warm the file.
        assert workloads.cached_fraction(fd, size) <= workloads.COLD_CACHED_LIMIT
        assert workloads.cached_fraction(fd, size) <= workloads.COLD_CACHED_LIMIT
    finally:
        os.close(fd)
    job: Job = {
        "competitor": "quillmoss",
        "scenarios": ["cold-random-read"],
        "seed": 1,
        "block_size": 4096,
        "inflight": 4,
        "warmup": 0.01,
        "duration": 0.03,
        "cold_file": str(path),
        "cold_size": size,
    }
    got = _run_job(job)["cold-random-read"]
    assert got["ops"] > 0, got


@pytest.mark.parametrize(
    "scenario, path_key, invalidate",
    [("cold-random-read", "cold_file", "1"), ("random-read", "read_file", "0")],
)
def test_fio_drops_the_page_cache_only_for_cold_reads(
    scenario: str, path_key: str, invalidate: str
) -> None:
    job = cast(
        Job,
        {
            "file_size": 1 << 20,
            "cold_size": 2 << 20,
            "block_size": 4096,
            "inflight": 64,
            "warmup": 0.1,
            "duration": 0.4,
            "read_file": "/r",
            "cold_file": "/c",
        },
    )
    command = fio_command(scenario, job)
    assert f"--filename={job[path_key]}" in command  # type: ignore[literal-required]
    assert f"--invalidate={invalidate}" in command
    assert "--direct=0" in command and "--iodepth=64" in command


def test_a_job_longer_than_one_argument_may_be_reaches_the_child(tmp_path: pathlib.Path) -> None:
    """--full's job names 10,000 files; Linux takes at most 128 KiB as one
    argument, so the job goes on stdin."""
    probe = tmp_path / "probe.bin"
    probe.write_bytes(b"probe\n")
    job = {"probe": True, "competitors": ["ceiling"], "probe_file": str(probe)}
    padded = cast(ProbeJob, {**job, "padding": "x" * (256 << 10)})
    assert runner._run_python(padded, str(tmp_path), timeout=60) == {"ceiling": None}
    # A small job still goes as the one argument, for a person at a shell.
    done = subprocess.run(
        [sys.executable, "-m", "quillmoss.bench.workloads", json.dumps(job)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"ceiling": None}
