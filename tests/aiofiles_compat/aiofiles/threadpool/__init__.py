"""``aiofiles.threadpool.open`` as quillmoss.open."""

import quillmoss

__all__ = ["open"]

# Arguments of the built-in open that quillmoss.open is handed only when the
# caller set them, so that a call using the defaults needs nothing more.
_BUILTIN_DEFAULTS = {"buffering": -1, "closefd": True, "opener": None}


def open(
    file,
    mode="r",
    buffering=-1,
    encoding=None,
    errors=None,
    newline=None,
    closefd=True,
    opener=None,
    *,
    loop=None,
    executor=None,
):
    # loop and executor pick aiofiles' thread pool; quillmoss has none to pick.
    given = {"buffering": buffering, "closefd": closefd, "opener": opener}
    extra = {name: value for name, value in given.items() if value != _BUILTIN_DEFAULTS[name]}
    return quillmoss.open(file, mode, encoding=encoding, errors=errors, newline=newline, **extra)
