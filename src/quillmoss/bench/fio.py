"""fio with ioengine=io_uring on the same files and access patterns: the speed
the kernel gives with no interpreter in the way. Buffered I/O throughout
(direct=0); the warm scenarios keep the page cache (invalidate=0), the cold
one has fio drop the file's pages before it starts (invalidate=1), as each
Python child does with POSIX_FADV_DONTNEED."""

import json
import shutil
import subprocess

from quillmoss.bench.shapes import Job, Measurement, RoundOutcome

# The scenarios fio can express.
FIO_PATTERNS = {
    "random-read": ("randread", "read"),
    # fio at the batch's depth: the kernel's pace for the same reads.
    "batch-read": ("randread", "read"),
    "sequential-read": ("read", "read"),
    "random-write": ("randwrite", "write"),
    "cold-random-read": ("randread", "read"),
}

# Why fio sits out the others; the report shows it as absent there.
ABSENT = {
    "small-files": "fio has no open-read-close of many files",
    "flush-heavy": (
        "fio times its fsyncs apart from its writes, so it has no write + fsync operation"
    ),
    "truncate-heavy": "fio has no truncate",
    "lines-text": "fio has no line reading",
    "lines-binary": "fio has no line reading",
    "stat-gather": "fio has no calls on paths",
    "scandir": "fio has no calls on paths",
    "copy": "fio has no copy",
    "atomic-rewrite": "fio has no rename",
}


def fio_path() -> str | None:
    return shutil.which("fio")


def fio_command(scenario: str, job: Job) -> list[str]:
    rw, _ = FIO_PATTERNS[scenario]
    if scenario == "sequential-read":
        path, size, block, depth = (
            job["seq_file"],
            job["seq_size"],
            job["chunk_size"],
            job["seq_inflight"],
        )
    elif scenario == "cold-random-read":
        path, size, block, depth = (
            job["cold_file"],
            job["cold_size"],
            job["block_size"],
            job["inflight"],
        )
    else:
        reads = scenario in ("random-read", "batch-read")
        path = job["read_file"] if reads else job["write_file"]
        size, block, depth = job["file_size"], job["block_size"], job["inflight"]
    cold = scenario == "cold-random-read"
    return [
        fio_path() or "fio",
        f"--name={scenario}",
        f"--filename={path}",
        "--ioengine=io_uring",
        f"--rw={rw}",
        f"--bs={block}",
        f"--iodepth={depth}",
        f"--size={size}",
        # The page cache as the Python competitors find it: warm, except in
        # the cold scenario, where fio drops the file's pages first.
        f"--invalidate={int(cold)}",
        "--direct=0",
        # No POSIX_FADV_RANDOM (fio's default for random patterns): the
        # Python competitors read with the kernel's default read-ahead.
        "--fadvise_hint=0",
        "--norandommap",
        "--time_based",
        f"--ramp_time={max(1, int(job['warmup'] * 1000))}ms",
        f"--runtime={max(1, int(job['duration'] * 1000))}ms",
        "--lat_percentiles=1",
        "--output-format=json",
    ]


def parse_fio(scenario: str, text: str) -> Measurement:
    """The figures workloads.measure reports, from fio's JSON output."""
    _, side = FIO_PATTERNS[scenario]
    start = text.find("{")
    if start < 0:
        raise RuntimeError("fio printed no JSON")
    job = json.loads(text[start:])["jobs"][0]
    if job.get("error"):
        raise RuntimeError(f"fio job error {job['error']}")
    stats = job[side]
    percentiles = stats.get("lat_ns", {}).get("percentile", {})

    def us(key: str) -> float | None:
        value: float | None = percentiles.get(key)
        return None if value is None else value / 1e3

    elapsed = stats["runtime"] / 1e3
    return {
        "ops": stats["total_ios"],
        "bytes": stats["io_bytes"],
        "elapsed_s": elapsed,
        "ops_per_s": stats["iops"],
        "mb_per_s": stats["bw_bytes"] / 1e6,
        "p50_us": us("50.000000"),
        "p99_us": us("99.000000"),
        # No event loop, so no lag.
        "lag_p50_ms": None,
        "lag_p99_ms": None,
        "lag_max_ms": None,
        "lag_samples": 0,
    }


def run_fio(job: Job, timeout: float = 120) -> dict[str, RoundOutcome]:
    """Runs each scenario fio can express; returns {scenario: result}."""
    results: dict[str, RoundOutcome] = {}
    for scenario in job["scenarios"]:
        if scenario not in FIO_PATTERNS:
            continue
        done = subprocess.run(
            fio_command(scenario, job), capture_output=True, text=True, timeout=timeout
        )
        if done.returncode != 0:
            tail = (done.stderr or done.stdout).strip().splitlines()[-3:]
            raise RuntimeError(f"fio exited {done.returncode}: {' | '.join(tail)}")
        results[scenario] = parse_fio(scenario, done.stdout)
    return results
