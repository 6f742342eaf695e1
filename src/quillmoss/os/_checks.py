"""Argument checks that must name the os function the caller called, where
the call is carried out by a primitive of another name."""

from __future__ import annotations

import os
from typing import Any


def reject_nul(path: Any, function: str, argument: str = "path") -> None:
    """os' ValueError for a bytes path holding a NUL byte, which os words
    with the function's name (a str path's wording names none, and the
    primitive's own check gives it)."""
    if isinstance(path, int):
        return
    raw = os.fspath(path)
    if isinstance(raw, bytes) and b"\0" in raw:
        raise ValueError(f"{function}: embedded null character in {argument}")
