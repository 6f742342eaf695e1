"""``aiofiles.ospath`` (also ``aiofiles.os.path``) as quillmoss.os.path."""

from quillmoss.os.path import (
    abspath,
    exists,
    getatime,
    getctime,
    getmtime,
    getsize,
    isdir,
    isfile,
    islink,
    ismount,
    lexists,
    samefile,
    sameopenfile,
)

__all__ = [
    "abspath",
    "exists",
    "getatime",
    "getctime",
    "getmtime",
    "getsize",
    "isdir",
    "isfile",
    "islink",
    "ismount",
    "lexists",
    "samefile",
    "sameopenfile",
]
