"""aiofiles' public names, served by quillmoss, so that aiofiles' own test
suite can be run against quillmoss (tests/python/test_aiofiles_suite.py puts
this folder first on the child interpreter's path).

Only what quillmoss has is mapped: ``open`` (also as
``aiofiles.threadpool.open``), ``aiofiles.tempfile`` (quillmoss.tempfile),
``aiofiles.os`` and ``aiofiles.ospath`` (quillmoss.os and quillmoss.os.path).
The stdio wrappers have no quillmoss counterpart, so they are absent and
their tests are left out of the run."""

from aiofiles.threadpool import open

__all__ = ["open"]
