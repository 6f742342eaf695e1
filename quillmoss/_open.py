"""``quillmoss.open``: the asyncio counterpart of the built-in open."""

from __future__ import annotations

import asyncio
import os
from types import TracebackType
from typing import TYPE_CHECKING, Any, Callable, Coroutine, Generator, Generic, Literal, TypeVar, Union, overload

from quillmoss._quillmoss import AsyncFile, open_async
from quillmoss._text import AsyncTextFile, check_text_options
from quillmoss._wrapper import AsyncBinaryFile

if TYPE_CHECKING:
    from _typeshed import StrPath

__all__ = ["AsyncFileOpener", "open"]

BinaryMode = Literal[
    "rb", "br", "rb+", "r+b", "br+",
    "wb", "bw", "wb+", "w+b", "bw+",
    "ab", "ba", "ab+", "a+b", "ba+",
    "xb", "bx", "xb+", "x+b", "bx+",
]  # fmt: skip
TextMode = Literal[
    "r", "rt", "tr", "r+", "r+t", "rt+", "tr+",
    "w", "wt", "tw", "w+", "w+t", "wt+", "tw+",
    "a", "at", "ta", "a+", "a+t", "at+", "ta+",
    "x", "xt", "tx", "x+", "x+t", "xt+", "tx+",
]  # fmt: skip

_File = TypeVar("_File", bound=Union[AsyncBinaryFile, AsyncTextFile])


class AsyncFileOpener(Generic[_File]):
    """What :func:`open` returns: await it for the file, or use it as
    ``async with`` to have the file closed when the block is left, however
    it is left. Each await or ``async with`` opens the file anew."""

    def __init__(self, opening: Callable[[], Coroutine[Any, Any, _File]]) -> None:
        self._opening = opening
        self._files: list[_File] = []

    def __await__(self) -> Generator[Any, None, _File]:
        return self._opening().__await__()

    async def __aenter__(self) -> _File:
        file = await self._opening()
        self._files.append(file)
        return file

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        await self._files.pop().close()


def _close_abandoned(opening: asyncio.Future[AsyncFile]) -> None:
    """Closes a file whose open completed after its caller stopped waiting."""
    if opening.cancelled() or opening.exception() is not None:
        return
    opening.result()._close_impl()


async def _open_raw(path: str, mode: str) -> AsyncFile:
    opening = open_async(path, mode)
    try:
        # Shielded: cancelling the caller must not drop a file the worker
        # may open an instant later with nobody left to close it.
        return await asyncio.shield(opening)
    except asyncio.CancelledError:
        opening.add_done_callback(_close_abandoned)
        raise


@overload
def open(
    path: StrPath,
    mode: BinaryMode = "rb",
    *,
    encoding: None = None,
    errors: None = None,
    newline: None = None,
) -> AsyncFileOpener[AsyncBinaryFile]: ...
@overload
def open(
    path: StrPath,
    mode: TextMode,
    *,
    encoding: str | None = None,
    errors: str | None = None,
    newline: str | None = None,
) -> AsyncFileOpener[AsyncTextFile]: ...
@overload
def open(
    path: StrPath,
    mode: str,
    *,
    encoding: str | None = None,
    errors: str | None = None,
    newline: str | None = None,
) -> AsyncFileOpener[AsyncBinaryFile | AsyncTextFile]: ...
def open(
    path: StrPath,
    mode: str = "rb",
    *,
    encoding: str | None = None,
    errors: str | None = None,
    newline: str | None = None,
) -> AsyncFileOpener[Any]:
    """Opens ``path`` off the loop (through :func:`open_async`) as an
    :class:`AsyncBinaryFile` when ``mode`` has "b", else as an
    :class:`AsyncTextFile` that decodes with ``encoding``, ``errors`` and
    ``newline`` as the built-in open does.

    The result is awaitable and an async context manager::

        async with quillmoss.open("notes.txt", "r", encoding="utf-8") as f:
            async for line in f:
                ...

    Arguments are checked at once; errors of the open itself (a missing file,
    a mode the file layer refuses) are raised where the result is awaited.
    """
    fspath = os.fspath(path)
    if not isinstance(mode, str):
        raise TypeError(f"mode must be str, not {type(mode).__name__}")
    if "b" in mode:
        if "t" in mode:
            raise ValueError("can't have text and binary mode at once")
        for what, value in (("an encoding", encoding), ("an errors", errors), ("a newline", newline)):
            if value is not None:
                raise ValueError(f"binary mode doesn't take {what} argument")
    else:
        encoding = check_text_options(encoding, errors, newline)
    if not isinstance(fspath, str):
        # open_async takes str paths only; say so here rather than on await.
        raise TypeError(f"path must be str or os.PathLike[str], not {type(fspath).__name__}")

    async def opening() -> AsyncBinaryFile | AsyncTextFile:
        raw = await _open_raw(fspath, mode)
        try:
            if "b" in mode:
                return AsyncBinaryFile(raw, name=fspath, mode=mode)
            return AsyncTextFile(raw, encoding=encoding, errors=errors, newline=newline, name=fspath, mode=mode)
        except BaseException:
            raw._close_impl()
            raise

    return AsyncFileOpener(opening)
