"""``aiofiles.tempfile`` as quillmoss.tempfile: the same classes with the
same arguments; ``loop`` and ``executor`` pick aiofiles' thread pool, which
quillmoss has no counterpart of, so they are accepted and not used."""

from __future__ import annotations

from typing import Any

from quillmoss import tempfile as _tempfile

__all__ = ["NamedTemporaryFile", "SpooledTemporaryFile", "TemporaryDirectory", "TemporaryFile"]


def _without_pool(arguments: dict[str, Any]) -> dict[str, Any]:
    arguments.pop("loop", None)
    arguments.pop("executor", None)
    return arguments


def TemporaryFile(*args: Any, **kwargs: Any) -> _tempfile.TemporaryFile:
    return _tempfile.TemporaryFile(*args, **_without_pool(kwargs))


def NamedTemporaryFile(*args: Any, **kwargs: Any) -> _tempfile.NamedTemporaryFile:
    return _tempfile.NamedTemporaryFile(*args, **_without_pool(kwargs))


def SpooledTemporaryFile(*args: Any, **kwargs: Any) -> _tempfile.SpooledTemporaryFile:
    return _tempfile.SpooledTemporaryFile(*args, **_without_pool(kwargs))


def TemporaryDirectory(*args: Any, **kwargs: Any) -> _tempfile.TemporaryDirectory[Any]:
    return _tempfile.TemporaryDirectory(*args, **_without_pool(kwargs))
