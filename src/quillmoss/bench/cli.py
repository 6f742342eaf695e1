"""Command line: `python -m quillmoss info` and `python -m quillmoss bench`."""

import argparse
import dataclasses
import json
import re
import sys
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, TypedDict

from quillmoss.bench.runner import ALL_COMPETITORS, SCENARIOS, Settings
from quillmoss.bench.shapes import BenchResult

if TYPE_CHECKING:
    from rich.console import Console

_UNITS = {"": 1, "k": 1 << 10, "m": 1 << 20, "g": 1 << 30}


class FullSizes(TypedDict):
    """The settings --full replaces."""

    file_size: int
    seq_size: int
    small_files: int
    memory_ops: int
    cold_size: int
    lines_size: int


# The sizes the goals were written for; the defaults are smaller so that a
# whole run takes a few minutes on two cores.
FULL_SIZES: FullSizes = {
    "file_size": 256 << 20,
    "seq_size": 1 << 30,
    "small_files": 10_000,
    "memory_ops": 1_000_000,
    "cold_size": 1 << 30,
    "lines_size": 100 << 20,
}


def size(text: str) -> int:
    """'4096', '4K', '4KiB', '64M', '1G' (binary units)."""
    match = re.fullmatch(r"\s*(\d+)\s*([kmgKMG]?)(?:i?[bB])?\s*", text)
    if not match:
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (examples: 4096, 4K, 64M, 1G)")
    value = int(match.group(1)) * _UNITS[match.group(2).lower()]
    if value <= 0:
        raise argparse.ArgumentTypeError("a size must be positive")
    return value


def positive_int(text: str) -> int:
    value = int(text)
    if value <= 0:
        raise argparse.ArgumentTypeError("must be positive")
    return value


def seconds(text: str) -> float:
    value = float(text)
    if value <= 0:
        raise argparse.ArgumentTypeError("must be positive")
    return value


def choices_list(allowed: Sequence[str]) -> Callable[[str], tuple[str, ...]]:
    def parse(text: str) -> tuple[str, ...]:
        picked = [item.strip() for item in text.split(",") if item.strip()]
        unknown = [item for item in picked if item not in allowed]
        if unknown or not picked:
            raise argparse.ArgumentTypeError(f"choose from {', '.join(allowed)} (comma separated)")
        return tuple(dict.fromkeys(picked))

    return parse


def build_parser() -> argparse.ArgumentParser:
    defaults = Settings()
    parser = argparse.ArgumentParser(prog="python -m quillmoss", description=__doc__)
    commands = parser.add_subparsers(dest="command", required=True)

    info = commands.add_parser("info", help="backend, kernel, io_uring set-up and configuration")
    info.add_argument("--json", metavar="FILE", help="also write the report as JSON")

    bench = commands.add_parser(
        "bench",
        help="quillmoss beside the ceiling (the standard library in a loop that never "
        "yields), aiofiles, aiofile/caio, anyio, asyncio.to_thread and fio",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter,
    )
    bench.add_argument(
        "--file-size",
        type=size,
        default=defaults.file_size,
        help="bytes of the random read/write files",
    )
    bench.add_argument(
        "--seq-size",
        type=size,
        default=defaults.seq_size,
        help="bytes of the sequentially read file",
    )
    bench.add_argument(
        "--block-size",
        type=size,
        default=defaults.block_size,
        help="bytes per random read or write",
    )
    bench.add_argument(
        "--chunk-size", type=size, default=defaults.chunk_size, help="bytes per sequential read"
    )
    bench.add_argument(
        "--inflight",
        type=positive_int,
        default=defaults.inflight,
        help="operations in flight (worker tasks) for random I/O and small files",
    )
    bench.add_argument(
        "--seq-inflight",
        type=positive_int,
        default=defaults.seq_inflight,
        help="sequential reads in flight (read-ahead)",
    )
    bench.add_argument(
        "--meta-inflight",
        type=positive_int,
        default=defaults.meta_inflight,
        help="worker tasks in flush-heavy and truncate-heavy (all on one file)",
    )
    bench.add_argument(
        "--sparse-size",
        type=size,
        default=defaults.sparse_size,
        help="bytes of the sparse file truncate-heavy cuts back to half",
    )
    bench.add_argument(
        "--small-files",
        type=positive_int,
        default=defaults.small_files,
        help="how many small files to open, read and close",
    )
    bench.add_argument(
        "--small-file-size",
        type=size,
        default=defaults.small_file_size,
        help="bytes per small file (and of the file atomic-rewrite rewrites)",
    )
    bench.add_argument(
        "--stat-files",
        type=positive_int,
        default=defaults.stat_files,
        help="how many files stat-gather stats per pass",
    )
    bench.add_argument(
        "--scandir-entries",
        type=positive_int,
        default=defaults.scandir_entries,
        help="entries of the directory scandir lists",
    )
    bench.add_argument(
        "--copy-size", type=size, default=defaults.copy_size, help="bytes of the file copy copies"
    )
    bench.add_argument(
        "--rewrites",
        type=positive_int,
        default=defaults.rewrites,
        help="atomic rewrites per pass of atomic-rewrite",
    )
    bench.add_argument(
        "--cold-size",
        type=size,
        default=defaults.cold_size,
        help="bytes of the file cold-random-read drops from the page cache and reads",
    )
    bench.add_argument(
        "--lines-size",
        type=size,
        default=defaults.lines_size,
        help="bytes of the text file lines-text and lines-binary read line by line",
    )
    bench.add_argument(
        "--duration",
        type=seconds,
        default=defaults.duration,
        help="measured seconds per scenario, competitor and round",
    )
    bench.add_argument(
        "--warmup",
        type=seconds,
        default=defaults.warmup,
        help="unmeasured seconds before each measurement",
    )
    bench.add_argument(
        "--rounds",
        type=positive_int,
        default=defaults.rounds,
        help="rounds; the competitor order changes every round",
    )
    bench.add_argument(
        "--memory-ops",
        type=int,
        default=defaults.memory_ops,
        help="quillmoss operations for the memory-growth check (0 skips it)",
    )
    bench.add_argument(
        "--competitors",
        type=choices_list(ALL_COMPETITORS),
        default=defaults.competitors,
        help="comma-separated subset of: " + ", ".join(ALL_COMPETITORS),
    )
    bench.add_argument(
        "--scenarios",
        type=choices_list(SCENARIOS),
        default=defaults.scenarios,
        help="comma-separated subset of: " + ", ".join(SCENARIOS),
    )
    bench.add_argument(
        "--full",
        action="store_true",
        help="the full sizes: 256 MiB random file, 1 GiB sequential file, "
        "10,000 small files, 1,000,000 operations for memory, 1 GiB cold file, "
        "100 MiB text file",
    )
    bench.add_argument(
        "--dir", metavar="DIR", help="where to put the benchmark files (default: the temp folder)"
    )
    bench.add_argument("--json", metavar="FILE", help="write the results as JSON")
    bench.add_argument("--plot", metavar="FILE.png", help="write a bar chart (matplotlib)")
    bench.add_argument("--markdown", metavar="FILE", help="write the tables as Markdown")
    bench.add_argument(
        "--load", metavar="FILE", help="do not measure: report the results an earlier --json wrote"
    )
    return parser


def settings_from(args: argparse.Namespace) -> Settings:
    settings = Settings(
        file_size=args.file_size,
        seq_size=args.seq_size,
        block_size=args.block_size,
        chunk_size=args.chunk_size,
        inflight=args.inflight,
        seq_inflight=args.seq_inflight,
        meta_inflight=args.meta_inflight,
        sparse_size=args.sparse_size,
        small_files=args.small_files,
        small_file_size=args.small_file_size,
        stat_files=args.stat_files,
        scandir_entries=args.scandir_entries,
        copy_size=args.copy_size,
        rewrites=args.rewrites,
        cold_size=args.cold_size,
        lines_size=args.lines_size,
        duration=args.duration,
        warmup=args.warmup,
        rounds=args.rounds,
        memory_ops=max(0, args.memory_ops),
        competitors=tuple(args.competitors),
        scenarios=tuple(args.scenarios),
        directory=args.dir,
    )
    if args.full:
        settings = dataclasses.replace(settings, **FULL_SIZES)
    if "quillmoss" not in settings.competitors:
        # Every ratio is against quillmoss.
        settings.competitors = ("quillmoss", *settings.competitors)
    return settings


def _consoles() -> tuple["Console", "Console"]:
    from rich.console import Console

    out = Console(width=None if sys.stdout.isatty() else 132)
    err = Console(stderr=True)
    return out, err


def cmd_info(args: argparse.Namespace) -> int:
    from quillmoss.bench.info import info_report, print_info

    report = info_report()
    out, _ = _consoles()
    print_info(report, out)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=2)
            f.write("\n")
    return 0


def cmd_bench(args: argparse.Namespace) -> int:
    from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn, TimeElapsedColumn

    from quillmoss.bench import report
    from quillmoss.bench.runner import run_benchmark

    out, err = _consoles()
    result: BenchResult
    if args.load:
        with open(args.load) as f:
            result = json.load(f)
    else:
        settings = settings_from(args)
        columns = (
            TextColumn("{task.description}"),
            BarColumn(),
            MofNCompleteColumn(),
            TimeElapsedColumn(),
        )
        with Progress(*columns, console=err, transient=False) as progress:
            task = progress.add_task("starting", total=None)

            def step(advance: int, description: str, total: int | None = None) -> None:
                if total is not None:
                    progress.update(task, total=total)
                progress.update(task, advance=advance, description=description)

            result = run_benchmark(settings, step)
    result["goals"] = report.evaluate_goals(result)
    report.print_report(result, out)
    if args.json:
        report.write_json(result, args.json)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(report.markdown(result))
    if args.plot:
        report.plot(result, args.plot)
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    return {"info": cmd_info, "bench": cmd_bench}[args.command](args)
