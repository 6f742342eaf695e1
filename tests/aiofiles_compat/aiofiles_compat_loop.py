"""pytest plugin for the aiofiles suite run: its tests get event loops of the
kind named by QUILLMOSS_AIOFILES_LOOP ("asyncio" or "uvloop"). pytest-asyncio
makes each test's loop with the policy in force, set here once."""

import os

import pytest


def pytest_configure(config: pytest.Config) -> None:
    if os.environ.get("QUILLMOSS_AIOFILES_LOOP") == "uvloop":
        import asyncio

        import uvloop

        asyncio.set_event_loop_policy(uvloop.EventLoopPolicy())
