"""Turns a benchmark result into the goals it is judged by, a terminal table,
Markdown, JSON and a bar chart."""

import json
from collections.abc import Iterator, Mapping
from typing import TYPE_CHECKING, Literal

from quillmoss.bench.shapes import BenchResult, Goal, LagFigures, LoopRatios, MemoryFigures, Row

if TYPE_CHECKING:
    from rich.console import Console

# A table row: (scenario, competitor, cells after the name, note).
TableRow = tuple[str, str, list[str], str | None]

# Every figure is held against the ceiling: the standard library called back
# to back in one coroutine that never yields. It is as fast as Python on a
# loop gets and it stalls the loop throughout, so it is the reference, not a
# competitor anyone should pick; the ratio over it says how much of that
# speed survives keeping the loop free.
CEILING = "ceiling"
CEILING_LABEL = "ceiling (never-yielding loop)"
SCHEMA_VERSION = 2

# (scenario, competitor or group, how quillmoss should compare: ratio floor)
# The ratio is always quillmoss's figure divided by the competitor's, so
# above 1 means quillmoss is faster.
RATIO_GOALS = (
    ("random-read", CEILING, 0.65),
    ("batch-read", CEILING, 1.5),
    ("batch-read", "fio", 0.8),
    ("random-read", "aiofiles", 10.0),
    ("random-read", "best aiofile", 1.1),
    ("random-read", "fio", 0.5),
    ("sequential-read", CEILING, 1.0),
    ("random-write", CEILING, 0.8),
    ("random-write", "aiofiles", 10.0),
    ("small-files", CEILING, 0.5),
    ("small-files", "aiofiles", 10.0),
    ("cold-random-read", "fio", 0.8),
    ("cold-random-read", "best aiofile", 1.2),
    # At most twice the built-in iterator's time for a pass.
    ("lines-text", CEILING, 0.5),
    ("lines-binary", CEILING, 0.5),
    ("stat-gather", CEILING, 0.5),
    ("stat-gather", "aiofiles", 5.0),
    ("scandir", CEILING, 0.8),
    ("copy", CEILING, 0.9),
)
LAG_LIMIT_MS = 1.0
RSS_LIMIT = 1 << 20
AIOFILE_VARIANTS = ("aiofile-uring", "aiofile-linuxaio", "aiofile-thread")
# The loop-lag goal covers quillmoss on both loops.
LAG_LOOPS = (("quillmoss", "asyncio"), ("quillmoss-uvloop", "uvloop"))
# What every scenario's ratios hold quillmoss against, in table order:
# (key in the JSON, column heading).
REFERENCES = (
    (CEILING, CEILING),
    ("aiofiles", "aiofiles"),
    ("best_aiofile", "best aiofile"),
    ("to_thread", "to_thread"),
    ("fio", "fio"),
)


def shown(competitor: str) -> str:
    """A competitor's name as the tables show it."""
    return CEILING_LABEL if competitor == CEILING else competitor


def _row(result: BenchResult, scenario: str, competitor: str) -> Row | None:
    data = result["scenarios"].get(scenario)
    return None if data is None else data["results"].get(competitor)


def _median(result: BenchResult, scenario: str, competitor: str) -> float | None:
    row = _row(result, scenario, competitor)
    return None if row is None else row["median"]


def best_aiofile(rows: Mapping[str, Row]) -> tuple[str | None, float | None]:
    """The aiofile/caio variant with the highest median, and that median."""
    medians = {v: rows[v]["median"] for v in AIOFILE_VARIANTS if v in rows and rows[v]["median"]}
    if not medians:
        return None, None
    name = max(medians, key=medians.__getitem__)
    return name, medians[name]


def _over(quill: float | None, other: float | None) -> float | None:
    return quill / other if quill and other else None


def loop_ratios(rows: Mapping[str, Row], competitor: str) -> LoopRatios:
    """`competitor` (quillmoss on one loop) over each reference in one
    scenario's rows, with its loop lag; None where a side is missing."""
    row = rows.get(competitor)
    quill = None if row is None else row["median"]

    def over(other: str) -> float | None:
        return _over(quill, rows[other]["median"] if other in rows else None)

    best_name, best = best_aiofile(rows)
    return {
        "competitor": competitor,
        "median": quill,
        "ceiling": over(CEILING),
        "aiofiles": over("aiofiles"),
        "best_aiofile": _over(quill, best),
        "best_aiofile_name": best_name,
        "to_thread": over("to_thread"),
        "fio": over("fio"),
        "lag_p50_ms": None if row is None else row["lag_p50_ms"],
        "lag_p99_ms": None if row is None else row["lag_p99_ms"],
        "lag_max_ms": None if row is None else row["lag_max_ms"],
    }


def evaluate_goals(result: BenchResult) -> list[Goal]:
    """Each goal with its measured figure and whether it is met (None when a
    side of it could not be measured here)."""
    goals: list[Goal] = []
    for scenario, against, floor in RATIO_GOALS:
        quill = _median(result, scenario, "quillmoss")
        other: float | None
        if against == "best aiofile":
            data = result["scenarios"].get(scenario)
            name, other = best_aiofile({} if data is None else data["results"])
            label = f"best aiofile ({name})" if name else "best aiofile"
        else:
            other = _median(result, scenario, against)
            label = shown(against)
        ratio = _over(quill, other)
        goals.append(
            {
                "scenario": scenario,
                "goal": f"quillmoss / {label} >= {floor:g}",
                "measured": ratio,
                "met": None if ratio is None else ratio >= floor,
            }
        )
    goals.append(lag_goal(result))
    goals.extend(memory_goals(result.get("memory")))
    return goals


def memory_goals(memory: MemoryFigures | None) -> list[Goal]:
    """RSS growth within the limit, and no more objects tracked by the
    garbage collector after the operations than before them."""
    over = f" over {memory['ops']:,} operations" if memory else ""
    growth = None if not memory else memory["rss_growth"]
    # Saved results of schema version 1 have no gc counts.
    objects = None if not memory else memory.get("gc_objects_growth")
    return [
        {
            "scenario": "memory",
            "goal": "RSS growth <= 1 MiB" + over,
            "measured": growth,
            "met": None if growth is None else growth <= RSS_LIMIT,
        },
        {
            "scenario": "memory",
            "goal": "gc-tracked objects growth <= 0" + over,
            "measured": objects,
            "met": None if objects is None else objects <= 0,
        },
    ]


def lag_goal(result: BenchResult) -> Goal:
    """quillmoss's 1 ms ticker p99 lateness against the limit in every
    scenario on both loops: the worst figure, where it was, and every
    scenario and loop that misses the limit, worst first."""
    per_loop: dict[str, dict[str, float]] = {}
    for competitor, loop in LAG_LOOPS:
        lags: dict[str, float] = {}
        for scenario, data in result["scenarios"].items():
            row = data["results"].get(competitor)
            lag = None if row is None else row.get("lag_p99_ms")
            if lag is not None:
                lags[scenario] = lag
        if lags:
            per_loop[loop] = lags
    seen = sorted(
        (
            (lag, f"{scenario} on {loop}")
            for loop, lags in per_loop.items()
            for scenario, lag in lags.items()
        ),
        key=lambda item: -item[0],
    )
    loops = ", ".join(per_loop) or ", ".join(loop for _, loop in LAG_LOOPS)
    worst_lag, worst_where = seen[0] if seen else (None, None)
    return {
        "scenario": "loop-lag",
        "goal": f"quillmoss lag p99 <= {LAG_LIMIT_MS:g} ms in every scenario ({loops})",
        "measured": worst_lag,
        "met": None if worst_lag is None else worst_lag <= LAG_LIMIT_MS,
        "worst": worst_where,
        "misses": {where: lag for lag, where in seen if lag > LAG_LIMIT_MS},
        "per_scenario": per_loop,
    }


def _loads(values: list[float] | None) -> str:
    return "-" if not values else "/".join(f"{v:.2f}" for v in values)


def _num(value: float | None, digits: int = 0) -> str:
    if value is None:
        return "-"
    if abs(value) >= 100 or digits == 0:
        return f"{value:,.0f}"
    return f"{value:,.{digits}f}"


def _ratio(value: float | None) -> str:
    return "-" if value is None else f"{value:.2f}x"


def _measured(goal: Goal) -> str:
    value = goal["measured"]
    if value is None:
        return "not measured"
    if goal["goal"].startswith("gc-tracked"):
        return f"{value:+,.0f} objects"
    if goal["scenario"] == "memory":
        return f"{value / 1024:+,.0f} KiB"
    if goal["scenario"] == "loop-lag" and goal.get("worst"):
        return f"{value:.3f} ms ({goal['worst']})"
    if goal["scenario"] == "loop-lag" or "lag" in goal["goal"]:
        return f"{value:.3f} ms"
    return f"{value:.2f}x"


def _verdict(goal: Goal) -> str:
    return {True: "met", False: "NOT met", None: "not measured"}[goal["met"]]


def _lag(
    row: Row | LagFigures | LoopRatios, field: Literal["lag_p50_ms", "lag_p99_ms", "lag_max_ms"]
) -> str:
    value = row.get(field)
    return "-" if value is None else _num(value, 3)


def _spread(row: Row) -> str:
    return "-" if row["spread_pct"] is None else f"{row['spread_pct']:.0f}%"


def cells(row: Row) -> list[str]:
    """A measured row's cells after the competitor's name, in table order."""
    return [
        # Two decimals below 100: a slow peer's passes/s is often under 1.
        _num(row["median"], 2),
        _spread(row),
        _ratio(row["ratio"]),
        _num(row["p50_us"], 1),
        _num(row["p99_us"], 1),
        _lag(row, "lag_p50_ms"),
        _lag(row, "lag_p99_ms"),
        _lag(row, "lag_max_ms"),
    ]


def rows(result: BenchResult) -> Iterator[TableRow]:
    """(scenario, competitor, cells, note) in table order: measured rows,
    then competitors that have no way to run the scenario ("-" throughout),
    then those whose every round failed."""
    for scenario, data in result["scenarios"].items():
        for competitor, row in data["results"].items():
            failed = row.get("failed_rounds")
            yield scenario, competitor, cells(row), f"{failed} round(s) failed" if failed else None
        for competitor, reason in data.get("absent", {}).items():
            yield scenario, competitor, ["-"] * 8, f"absent: {reason}"
        for competitor, reason in data.get("failed", {}).items():
            yield scenario, competitor, ["failed"] + ["-"] * 7, f"failed: {reason}"


def lag_note(result: BenchResult) -> str:
    if "lag_folding" not in result:  # a result saved before p50 and max were kept
        return "loop lag: lateness of a 1 ms ticker beside the workers; medians over the rounds"
    return (
        "loop lag: lateness of a 1 ms ticker beside the workers; p50 and p99 are medians "
        "over the rounds, max is the worst tick of all rounds"
    )


CEILING_NOTE = (
    f"{CEILING_LABEL}: the standard library called back to back in one coroutine that never "
    "yields, until the window closes; as fast as Python on a loop gets, with the loop stalled "
    "throughout (its lag is the starved ticker's): the reference for every ratio, not a way "
    "to do file I/O in asyncio"
)
FS_NOTE = (
    "stat-gather, scandir, copy, atomic-rewrite, lines-text, lines-binary: a fixed amount of "
    "work, repeated until the duration is up"
)


def fs_note(result: BenchResult) -> str | None:
    fixed = ("stat-gather", "scandir", "copy", "atomic-rewrite", "lines-text", "lines-binary")
    return FS_NOTE if any(s in result["scenarios"] for s in fixed) else None


def ratio_rows(result: BenchResult) -> Iterator[tuple[str, str, list[str]]]:
    """(scenario, loop, cells): quillmoss's figure over each reference and
    its lag, for each scenario and loop measured."""
    for scenario, data in result["scenarios"].items():
        for loop, got in (data.get("ratios") or {}).items():
            if got["median"] is None:
                continue
            best, best_name = got["best_aiofile"], got["best_aiofile_name"]
            # "uring", "linuxaio" or "thread": the caio context.
            best_cell = _ratio(best) + (
                f" {best_name.split('-')[-1]}" if best and best_name else ""
            )
            yield (
                scenario,
                loop,
                [
                    _ratio(got["ceiling"]),
                    _ratio(got["aiofiles"]),
                    best_cell,
                    _ratio(got["to_thread"]),
                    _ratio(got["fio"]),
                    _lag(got, "lag_p50_ms"),
                    _lag(got, "lag_p99_ms"),
                    _lag(got, "lag_max_ms"),
                ],
            )


RATIO_HEADINGS = [
    *(f"/ {heading}" for _, heading in REFERENCES),
    "lag p50",
    "lag p99",
    "lag max",
]
RATIO_TITLE = (
    "quillmoss / each reference (above 1: quillmoss is faster; ceiling: the never-yielding loop), "
    "and quillmoss's loop lag in ms"
)


def print_report(result: BenchResult, console: "Console") -> None:
    from rich.table import Table

    machine = result["machine"]
    console.print(
        f"machine: {machine['nproc']} CPUs ({machine['cpu']}), kernel {machine['kernel']}, "
        f"Python {machine['python']}, quillmoss backend {result['backend']['backend']}"
    )
    if machine.get("loadavg"):
        console.print(
            f"load average (1/5/15 min): {_loads(machine.get('loadavg_at_start'))} at the start, "
            f"{_loads(machine['loadavg'])} at the end"
        )
    settings = result["settings"]
    console.print(
        f"{settings['rounds']} rounds of {settings['duration']:g} s per scenario and competitor "
        f"(after {settings['warmup']:g} s warm-up); medians, spread = (max - min) / median"
    )
    console.print(lag_note(result))
    console.print(CEILING_NOTE)
    if note := fs_note(result):
        console.print(note)
    by_scenario: dict[str, list[tuple[str, list[str], str | None]]] = {}
    for scenario, competitor, row_cells, note in rows(result):
        by_scenario.setdefault(scenario, []).append((competitor, row_cells, note))
    for scenario, data in result["scenarios"].items():
        table = Table(title=f"{scenario}: {data['title']}", title_justify="left")
        table.add_column("competitor")
        table.add_column(data["unit"], justify="right")
        table.add_column("spread", justify="right")
        table.add_column("quillmoss / it", justify="right")
        table.add_column("p50 us", justify="right")
        table.add_column("p99 us", justify="right")
        table.add_column("lag p50 ms", justify="right")
        table.add_column("lag p99 ms", justify="right")
        table.add_column("lag max ms", justify="right")
        notes = []
        for competitor, row_cells, note in by_scenario.get(scenario, []):
            style = (
                "bold" if competitor == "quillmoss" else ("dim" if row_cells[0] == "-" else None)
            )
            table.add_row(shown(competitor), *row_cells, style=style)
            if note:
                notes.append(f"{competitor} {note}")
        console.print(table)
        for note in notes:
            console.print(f"  {note}")
    print_ratios(result, console)
    skipped = {c: s["reason"] for c, s in result["competitors"].items() if not s["available"]}
    for competitor, reason in skipped.items():
        console.print(f"[yellow]skipped {competitor}[/yellow]: {reason}")
    idle = result.get("idle_lag_ms")
    if idle:
        console.print(
            "idle loop, 1 ms ticker lateness p50/p99/max: "
            + ", ".join(
                f"{loop} "
                + "/".join(_lag(lags, f) for f in ("lag_p50_ms", "lag_p99_ms", "lag_max_ms"))
                + " ms"
                for loop, lags in idle.items()
            )
        )
    else:  # a result saved before p50 and max were kept
        old = {k: v for k, v in (result.get("idle_lag_p99_ms") or {}).items() if v is not None}
        if old:
            console.print(
                "idle loop, 1 ms ticker p99 lateness: "
                + ", ".join(f"{loop} {value:.3f} ms" for loop, value in old.items())
            )
    memory = result.get("memory")
    if memory:
        objects = (
            f", gc-tracked objects {memory['gc_objects_before']:,} -> "
            f"{memory['gc_objects_after']:,}"
            if "gc_objects_growth" in memory
            else ""
        )
        console.print(
            f"memory: {memory['ops']:,} quillmoss operations (1 write in 8, the rest reads) "
            f"at {memory['ops_per_s']:,.0f} ops/s, "
            f"RSS {memory['rss_before'] / 2**20:.1f} -> {memory['rss_after'] / 2**20:.1f} MiB "
            f"({memory['rss_growth'] / 1024:+,.0f} KiB){objects}"
        )
    goals = Table(title="goals", title_justify="left")
    goals.add_column("scenario")
    goals.add_column("goal")
    goals.add_column("measured", justify="right")
    goals.add_column("verdict")
    for goal in result["goals"]:
        colour = {True: "green", False: "red", None: "yellow"}[goal["met"]]
        goals.add_row(
            goal["scenario"],
            goal["goal"],
            _measured(goal),
            f"[{colour}]{_verdict(goal)}[/{colour}]",
        )
    console.print(goals)
    for goal in result["goals"]:
        if goal.get("misses"):
            console.print(
                f"loop lag p99 over {LAG_LIMIT_MS:g} ms: "
                + ", ".join(f"{where} {lag:.3f} ms" for where, lag in goal["misses"].items())
            )


def print_ratios(result: BenchResult, console: "Console") -> None:
    from rich.table import Table

    found = list(ratio_rows(result))
    if not found:
        return
    table = Table(title=RATIO_TITLE, title_justify="left")
    table.add_column("scenario", no_wrap=True)
    table.add_column("loop", no_wrap=True)
    for heading in RATIO_HEADINGS:
        table.add_column(heading, justify="right", no_wrap=True)
    for scenario, loop, row_cells in found:
        table.add_row(scenario, loop, *row_cells)
    console.print(table)


def markdown(result: BenchResult) -> str:
    """The same tables as Markdown, for the README."""
    out = []
    out.append(
        "| scenario | competitor | throughput (median) | spread | quillmoss / it | p50 µs | p99 µs "
        "| loop lag p50 ms | loop lag p99 ms | loop lag max ms |"
    )
    out.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for scenario, competitor, row_cells, _ in rows(result):
        name = f"**{competitor}**" if competitor == "quillmoss" else shown(competitor)
        unit = result["scenarios"][scenario]["unit"]
        throughput = row_cells[0] if row_cells[0] in ("-", "failed") else f"{row_cells[0]} {unit}"
        out.append(f"| {scenario} | {name} | " + " | ".join([throughput, *row_cells[1:]]) + " |")
    notes = [
        f"{competitor} in {scenario}: {note}"
        for scenario, competitor, _, note in rows(result)
        if note
    ]
    out.append("")
    out.append(lag_note(result) + ".")
    out.append(CEILING_NOTE + ".")
    if note := fs_note(result):
        out.append(note + ".")
    out.extend(f"{note}." for note in notes)
    found = list(ratio_rows(result))
    if found:
        out.append("")
        out.append(RATIO_TITLE + ":")
        out.append("")
        out.append("| scenario | loop | " + " | ".join(RATIO_HEADINGS) + " |")
        out.append("|---|---|" + "---:|" * len(RATIO_HEADINGS))
        for scenario, loop, row_cells in found:
            out.append(f"| {scenario} | {loop} | " + " | ".join(row_cells) + " |")
    out.append("")
    out.append("| scenario | goal | measured | verdict |")
    out.append("|---|---|---:|---|")
    for goal in result["goals"]:
        out.append(
            f"| {goal['scenario']} | {goal['goal']} | {_measured(goal)} | {_verdict(goal)} |"
        )
    return "\n".join(out) + "\n"


def _short(goal: Goal) -> str:
    """A goal in a few words, for the chart."""
    text = goal["goal"].replace("quillmoss / ", "vs ")
    text = text.replace("quillmoss loop lag p99", "lag p99").replace("quillmoss lag p99", "lag p99")
    text = text.replace(" over 1,000,000 operations", "").replace(f" {CEILING_LABEL}", " ceiling")
    text = text.replace(" in every scenario", "").replace("(asyncio, uvloop)", "").rstrip()
    text = text.replace("best aiofile ", "").replace(">=", "≥").replace("<=", "≤")
    return f"{goal['scenario']} {text}"


def write_json(result: BenchResult, path: str) -> None:
    with open(path, "w") as out:
        json.dump(result, out, indent=2, sort_keys=False)
        out.write("\n")


def plot(result: BenchResult, path: str) -> None:
    """One panel per scenario (bars: median, whiskers: min and max over the
    rounds) and one for each competitor's worst loop lag."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    scenarios = list(result["scenarios"].items())
    panels = len(scenarios) + 1
    columns = 3 if panels > 2 else panels
    lines = (panels + columns - 1) // columns
    figure, axes = plt.subplots(lines, columns, figsize=(4.2 * columns, 3.4 * lines), squeeze=False)
    flat = [ax for line in axes for ax in line]
    # The grid has a panel or more to spare beyond the scenarios'.
    for ax, (scenario, data) in zip(flat, scenarios, strict=False):
        names = list(data["results"])
        medians = [data["results"][n]["median"] for n in names]
        low = [m - data["results"][n]["min"] for n, m in zip(names, medians, strict=True)]
        high = [data["results"][n]["max"] - m for n, m in zip(names, medians, strict=True)]
        colours = ["tab:green" if n.startswith("quillmoss") else "tab:gray" for n in names]
        ax.bar(names, medians, yerr=[low, high], color=colours, capsize=3)
        ax.set_title(scenario, fontsize=10)
        ax.set_ylabel(data["unit"], fontsize=8)
        ax.tick_params(axis="x", labelrotation=45, labelsize=7)
        ax.tick_params(axis="y", labelsize=7)
        for label in ax.get_xticklabels():
            label.set_horizontalalignment("right")
    lag_ax = flat[len(scenarios)]
    worst: dict[str, float] = {}
    for _, data in scenarios:
        for name, row in data["results"].items():
            lag = row.get("lag_p99_ms")
            if lag is not None:
                worst[name] = max(worst.get(name, 0.0), lag)
    if worst:
        names = list(worst)
        lag_ax.bar(
            names,
            [worst[n] for n in names],
            color=["tab:green" if n.startswith("quillmoss") else "tab:gray" for n in names],
        )
        lag_ax.axhline(LAG_LIMIT_MS, color="tab:red", linewidth=1, linestyle="--")
        lag_ax.set_yscale("log")
        plain = matplotlib.ticker.FuncFormatter(lambda value, _: f"{value:g}")
        lag_ax.yaxis.set_major_formatter(plain)
        lag_ax.yaxis.set_minor_formatter(plain)
    lag_ax.set_title("worst loop lag p99 (1 ms ticker)", fontsize=10)
    lag_ax.set_ylabel("ms", fontsize=8)
    lag_ax.tick_params(axis="x", labelrotation=45, labelsize=7)
    lag_ax.tick_params(axis="y", labelsize=7)
    for label in lag_ax.get_xticklabels():
        label.set_horizontalalignment("right")
    for ax in flat[panels:]:
        ax.axis("off")
    if len(flat) > panels and result.get("goals"):
        goal_lines = ["goals"] + [
            f"{_verdict(g):>7}  {_short(g)}: {_measured(g)}" for g in result["goals"]
        ]
        flat[panels].text(
            0.0,
            1.0,
            "\n".join(goal_lines),
            va="top",
            ha="left",
            fontsize=7,
            family="monospace",
            transform=flat[panels].transAxes,
        )
    machine = result["machine"]
    figure.suptitle(
        f"quillmoss bench - {machine['nproc']} CPUs, kernel {machine['kernel']}", fontsize=11
    )
    figure.tight_layout()
    figure.savefig(path, dpi=72)
    plt.close(figure)
