"""Scenarios that may hang or abort run in a child interpreter, so that a
hang fails its test rather than the run: ``in_child`` starts the child, which
runs ``<module>.<name>(*args)`` on a fresh loop of the chosen kind and prints
the result's repr last."""

import ast
import asyncio
import importlib
import os
import sys
from typing import Any

from fixture_types import RunPython

TESTS = os.path.dirname(os.path.abspath(__file__))
CHILD_TIMEOUT = 50  # under pytest-timeout's 60 s: the child's hang is reported as such


def main(module: str, loop_kind: str, name: str, *args: object) -> None:
    """In the child: runs the scenario and prints its result."""

    def loop_factory() -> asyncio.AbstractEventLoop:
        if loop_kind == "uvloop":
            import uvloop

            return uvloop.new_event_loop()
        return asyncio.new_event_loop()

    scenario = getattr(importlib.import_module(module), name)
    with asyncio.Runner(loop_factory=loop_factory) as runner:
        result = runner.run(scenario(*args))
    sys.stdout.write(f"\n{result!r}\n")


def in_child(
    run_python: RunPython,
    module: str,
    loop_kind: str,
    name: str,
    *args: object,
    timeout: float = CHILD_TIMEOUT,
) -> Any:
    """The result of ``module.name(*args)`` run on a fresh loop in a child."""
    proc = run_python(
        f"""
        import sys
        sys.path.insert(0, {TESTS!r})
        import child_runner
        child_runner.main({module!r}, {loop_kind!r}, {name!r}, *{args!r})
        """,
        timeout=timeout,
    )
    assert proc.returncode == 0, proc.stderr[-4000:]
    return ast.literal_eval(proc.stdout.strip().splitlines()[-1])
