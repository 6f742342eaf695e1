"""The types of the shared fixtures (conftest.py), for annotating tests."""

import pathlib
import subprocess
from collections.abc import Callable, Coroutine
from typing import Any, Protocol, TypeVar

T = TypeVar("T")


class Run(Protocol):
    """``run``: a coroutine run to completion on a fresh loop of the test's kind."""

    def __call__(self, coroutine: Coroutine[Any, Any, T], /) -> T: ...


class MakeFile(Protocol):
    """``make_file``: a new file with the given content; its path."""

    def __call__(self, content: bytes = b"", name: str | None = None) -> str: ...


class RunPython(Protocol):
    """``run_python``: a snippet run in a child interpreter."""

    def __call__(self, code: str, timeout: float = 60) -> subprocess.CompletedProcess[str]: ...


MountTmpfs = Callable[[str], pathlib.Path]
