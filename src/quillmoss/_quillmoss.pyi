"""Cross-platform async file I/O module"""

import asyncio
from collections.abc import Callable, Generator, Iterable
from typing import Any, overload

from _typeshed import ReadableBuffer, WriteableBuffer


def cleanup() -> None:
    """Perform native cleanup (safe to call from Python atexit)"""

class AsyncFile:
    @overload
    def __init__(self, path: str, mode: str = 'rb') -> None: ...

    @overload
    def __init__(self, fd: int, mode: str = 'rb', owns_fd: bool = False) -> None: ...

    def read(self, size: int = -1) -> asyncio.Future[bytes]:
        """Bytes from the position (a negative size reads to the end as seen at open)."""

    def read_at(self, offset: int, size: int = -1) -> asyncio.Future[bytes]:
        """Bytes at ``offset``; the position does not move."""

    def write(self, data: ReadableBuffer, /) -> asyncio.Future[int]:
        """Writes at the position (at the end in append mode); the count written."""

    def write_at(self, offset: int, data: ReadableBuffer) -> asyncio.Future[int]:
        """Writes at ``offset``; the position does not move."""

    def seek(self, offset: int, whence: int = 0) -> asyncio.Future[int]:
        """Moves the position; the new position."""

    def flush(self) -> asyncio.Future[None]:
        """Resolves once the data is on disk."""

    def close(self) -> asyncio.Future[None]:
        """
        Closes the file, waiting for operations in flight. Called outside a
        running loop on a file never used on one, it closes at once and
        returns None.
        """

    def tell(self) -> asyncio.Future[int]:
        """The position."""

    def truncate(self, size: int) -> asyncio.Future[None]:
        """Sets the size; the position is clamped to it."""

    def readinto(self, buf: WriteableBuffer) -> asyncio.Future[int]:
        """Reads from the position straight into ``buf``; the count read."""

    def read_many(self, requests: Iterable[tuple[int, int]]) -> asyncio.Future[list[bytes | OSError]]:
        """
        Read many ranges at once: `requests` is a sequence of (offset, size) pairs.

        Returns one future, resolved once every read has ended, to a list with one
        entry per pair, in order: the bytes read (shorter at the end of the file), or,
        for a read that failed, its exception (an OSError) in its place: one failed
        read never hides the others' bytes. A size of -1 reads to the end of the file.
        A malformed pair or a negative offset raises at once and starts nothing.
        Cancelling the future gives up the outcomes; reads already started end by
        themselves.
        """

    def readinto_many(self, requests: Iterable[tuple[int, WriteableBuffer]]) -> asyncio.Future[list[int | OSError]]:
        """
        Read into many buffers at once: `requests` is a sequence of (offset, buffer)
        pairs, each buffer writable.

        Returns one future, resolved once every read has ended, to a list with one
        entry per pair, in order: the number of bytes read into that buffer, or, for
        a read that failed, its exception (an OSError) in its place. The buffers stay
        held (they cannot be resized) until their reads end. A malformed pair, a
        negative offset or a read-only buffer raises at once and starts nothing.
        """

    def write_many(self, requests: Iterable[tuple[int, ReadableBuffer]]) -> asyncio.Future[list[int | OSError]]:
        """
        Write many ranges at once: `requests` is a sequence of (offset, data) pairs.

        Returns one future, resolved once every write has ended, to a list with one
        entry per pair, in order: the number of bytes written (all of `data` unless
        that write failed), or, for a write that failed, its exception (an OSError)
        in its place: the other writes still land. The data is held until its write
        ends. A malformed pair, a negative offset or a file opened for appending
        raises at once and starts nothing. Ranges that overlap land in no set
        order, as write_at calls in flight together do. Cancelling the future gives
        up the outcomes; writes already started still land.
        """

    def fileno(self) -> int: ...

    def _close_impl(self) -> None:
        """Closes the file at once, without a loop."""

def open_async(path: str, mode: str = 'rb') -> asyncio.Future[AsyncFile]:
    """
    Open a file asynchronously: the OS open runs on the C++ thread pool, resolving to a ready-to-use AsyncFile.
    """

def path_call(kind: int, path: bytes | None, path2: bytes | None, fd: int, fd2: int, flags: int, mode: int, number: int, number2: int, filename: object | None, filename2: object | None, data: object | None, names_as_str: bool) -> asyncio.Future[Any]:
    """One call on paths or a whole file, off the loop (quillmoss._fs gives the arguments). A future of its result."""

class ReadyValue:
    """A value ready at once: awaiting it never suspends."""

    def __iter__(self) -> ReadyValue:
        """Implement iter(self)."""

    def __next__(self) -> Any:
        """Implement next(self)."""

    def __await__(self) -> Generator[Any, None, Any]:
        """Return an iterator to be used in await expression."""

    def send(self, value: Any, /) -> Any:
        """Ends at once: StopIteration with the value."""

    def throw(self, *args: Any) -> Any:
        """Raises what is thrown in."""

    def close(self) -> None:
        """Nothing to close."""

def line_step(cls: type, kind: str) -> Callable[..., Any]:
    """
    A native __anext__ for `cls`, whose instances keep their split lines in _lines and _line_at ('indexed') or in _ready_lines, the next one last ('popped'); when none is ready it returns cls._next_line_slow(self).
    """

def debug_batcher_outstanding() -> int:
    """Current loop's in-flight op accounting (test/debug aid)"""

def set_handle_pool_limits(max_per_key: int, max_total: int) -> None:
    """Set handle pool max_per_key and max_total"""

def drain_handle_pool() -> None:
    """
    Drain all cached handles from the pool (useful between benchmark rounds)
    """

def drain_buffer_pool() -> None:
    """Drain all cached I/O buffers from the buffer pool"""

def get_handle_pool_limits() -> tuple[int, int]:
    """Get current handle pool limits as (max_per_key, max_total)"""

def set_worker_count(count: int) -> None:
    """Set global IO worker count (cross-platform)"""

def configure(options: dict[str, int | bool]) -> None:
    """
    Configure quillmoss with a dictionary of options.

    Options:
        handle_pool_max_per_key (int): Max cached handles per file (Windows, default 64)
        handle_pool_max_total (int): Max total cached handles (Windows, default 2048)
        io_worker_count (int): IO worker threads, 0=auto (default 0, max 128)
        buffer_pool_max (int): Max cached buffers (default 512)
        buffer_size (int): Buffer size in bytes (default 65536)
        close_timeout_ms (int): Close timeout in ms (default 4000)
        io_uring_queue_depth (int): io_uring queue depth (Linux, default 256)
        io_uring_sqpoll (bool): Enable SQPOLL mode (Linux, default False)
        enable_debug_log (bool): Enable debug logging (default False)

    Example:
        >>> quillmoss.configure({
        ...     "io_worker_count": 8,
        ...     "buffer_size": 131072,
        ...     "close_timeout_ms": 2000,
        ... })
    """

def get_config() -> dict[str, int]:
    """Get current configuration as a dictionary"""

def reset_config() -> None:
    """Reset configuration to defaults"""

def get_backend_info() -> dict[str, str | bool]:
    """
    Get current backend information.

    Returns:
        Dictionary with keys:
            - platform: str ("windows", "linux", "macos", "posix")
            - backend: str ("iocp", "io_uring", "thread_pool")
            - is_truly_async: bool
            - description: str

    Example:
        >>> info = quillmoss.get_backend_info()
        >>> print(info)
        {'platform': 'windows', 'backend': 'iocp', 'is_truly_async': True, 'description': '...'}
    """
