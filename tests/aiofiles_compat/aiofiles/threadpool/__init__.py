"""``aiofiles.threadpool.open`` as quillmoss.open."""

from __future__ import annotations

from typing import TYPE_CHECKING, TypedDict

import quillmoss

if TYPE_CHECKING:
    import asyncio
    from concurrent.futures import Executor

    from _typeshed import FileDescriptorOrPath

    from quillmoss._open import Opener

__all__ = ["open"]


class _BuiltinArguments(TypedDict, total=False):
    buffering: int
    closefd: bool
    opener: Opener | None


# Arguments of the built-in open that quillmoss.open is handed only when the
# caller set them, so that a call using the defaults needs nothing more.
_BUILTIN_DEFAULTS: _BuiltinArguments = {"buffering": -1, "closefd": True, "opener": None}


def open(
    file: FileDescriptorOrPath,
    mode: str = "r",
    buffering: int = -1,
    encoding: str | None = None,
    errors: str | None = None,
    newline: str | None = None,
    closefd: bool = True,
    opener: Opener | None = None,
    *,
    loop: asyncio.AbstractEventLoop | None = None,
    executor: Executor | None = None,
) -> quillmoss.AsyncFileOpener[quillmoss.AsyncBinaryFile | quillmoss.AsyncTextFile]:
    # loop and executor pick aiofiles' thread pool; quillmoss has none to pick.
    extra: _BuiltinArguments = {}
    if buffering != _BUILTIN_DEFAULTS["buffering"]:
        extra["buffering"] = buffering
    if closefd != _BUILTIN_DEFAULTS["closefd"]:
        extra["closefd"] = closefd
    if opener != _BUILTIN_DEFAULTS["opener"]:
        extra["opener"] = opener
    return quillmoss.open(file, mode, encoding=encoding, errors=errors, newline=newline, **extra)
