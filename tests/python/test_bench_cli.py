"""`python -m quillmoss info` and `bench`: they run, and what they write has the
promised shape. Speed is the benchmark's business, never a test's."""

import argparse
import asyncio
import json
import subprocess
import sys
import time

import pytest

from quillmoss.bench import cli
from quillmoss.bench.runner import ALL_COMPETITORS, SCENARIOS, round_order

TINY_BENCH = [
    "--duration", "0.05", "--warmup", "0.02", "--rounds", "2",
    "--file-size", "1M", "--seq-size", "2M", "--chunk-size", "256K",
    "--small-files", "20", "--memory-ops", "2000",
    "--competitors", "quillmoss,blocking,aiofiles,aiofile-thread,fio",
]


def run_cli(tmp_path, *args, timeout=150):
    return subprocess.run(
        [sys.executable, "-P", "-m", "quillmoss", *args],
        cwd=tmp_path, capture_output=True, text=True, timeout=timeout,
    )


def test_info_reports_backend_kernel_setup_and_config(tmp_path, expected_backend):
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
def test_bench_writes_table_json_markdown_and_plot(tmp_path):
    done = run_cli(tmp_path, "bench", *TINY_BENCH, "--json", "out.json",
                   "--markdown", "out.md", "--plot", "out.png")
    assert done.returncode == 0, done.stderr
    assert "goals" in done.stdout and "quillmoss / it" in done.stdout
    result = json.loads((tmp_path / "out.json").read_text())

    assert set(result["scenarios"]) == set(SCENARIOS)
    competitors = result["competitors"]
    assert set(competitors) == {"quillmoss", "blocking", "aiofiles", "aiofile-thread", "fio"}
    for name, state in competitors.items():
        # Either measured, or skipped with a reason (fio under a seccomp
        # filter that refuses io_uring, for one); never silently absent.
        assert state["available"] == (state["reason"] is None), name
    for scenario, data in result["scenarios"].items():
        rows = data["results"]
        assert rows["quillmoss"]["ratio"] == pytest.approx(1.0)
        for name, row in rows.items():
            assert competitors[name]["available"]
            assert len(row["rounds"]) == 2
            assert row["min"] <= row["median"] <= row["max"]
            assert row["median"] > 0 and row["p50_us"] <= row["p99_us"]
    assert "fio" not in result["scenarios"]["small-files"]["results"]

    memory = result["memory"]
    assert memory["ops"] == 2000
    assert memory["rss_growth"] == memory["rss_after"] - memory["rss_before"]
    assert set(result["idle_lag_p99_ms"]) == {"asyncio"}

    goals = result["goals"]
    assert {g["scenario"] for g in goals} == {*SCENARIOS, "loop-lag", "memory"}
    for goal in goals:
        assert goal["met"] in (True, False, None)
        assert (goal["met"] is None) == (goal["measured"] is None)

    assert (tmp_path / "out.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    markdown = (tmp_path / "out.md").read_text()
    assert "| random-read | **quillmoss** |" in markdown

    # A saved result reports the same without measuring again.
    again = run_cli(tmp_path, "bench", "--load", "out.json", "--markdown", "again.md", timeout=60)
    assert again.returncode == 0, again.stderr
    assert (tmp_path / "again.md").read_text() == markdown


@pytest.mark.parametrize(
    "text, expected",
    [("4096", 4096), ("4K", 4096), ("4KiB", 4096), ("64M", 64 << 20), ("1G", 1 << 30), ("2mb", 2 << 20)],
)
def test_sizes(text, expected):
    assert cli.size(text) == expected


@pytest.mark.parametrize("argv", [
    ["bench", "--file-size", "0"],
    ["bench", "--file-size", "lots"],
    ["bench", "--inflight", "0"],
    ["bench", "--duration", "-1"],
    ["bench", "--competitors", "quillmoss,nonesuch"],
    ["bench", "--scenarios", ""],
    ["nonesuch"],
])
def test_bad_arguments_are_refused(argv):
    with pytest.raises(SystemExit) as stop:
        cli.build_parser().parse_args(argv)
    assert stop.value.code == 2


@pytest.mark.parametrize("argv, field, expected", [
    (["bench"], "competitors", ALL_COMPETITORS),
    (["bench", "--competitors", "aiofiles"], "competitors", ("quillmoss", "aiofiles")),
    (["bench", "--full"], "seq_size", 1 << 30),
    (["bench", "--full"], "small_files", 10_000),
    (["bench", "--memory-ops", "-5"], "memory_ops", 0),
])
def test_settings(argv, field, expected):
    settings = cli.settings_from(cli.build_parser().parse_args(argv))
    assert getattr(settings, field) == expected


def test_round_order_moves_every_competitor_around():
    names = ["a", "b", "c", "d"]
    orders = [round_order(names, r) for r in range(4)]
    for order in orders:
        assert sorted(order) == names
    assert {order[0] for order in orders} == set(names)
    assert {order[-1] for order in orders} == set(names)


def test_size_error_is_an_argparse_error():
    with pytest.raises(argparse.ArgumentTypeError):
        cli.size("-4K")


def test_measure_ends_even_when_the_workers_never_yield():
    """Awaiting a future that is already done does not yield to the loop; the
    window still closes, and the starved ticker shows up as lag."""
    from quillmoss.bench.workloads import measure

    async def done_at_once():
        return b"x"

    def never_yields(window):
        async def run():
            while not window.stopped:
                started = time.perf_counter()
                window.done(started, len(await done_at_once()))
        return run()

    result = asyncio.run(measure([never_yields], warmup=0.01, duration=0.05))
    assert result["ops"] > 0
    assert result["lag_samples"] >= 1 and result["lag_p99_ms"] > 0
