"""configure / get_config / reset_config: defaults, per-key and whole-record
validation, the order in which keys are examined, conversion failures and
the all-or-nothing update."""

import re
from typing import Any

import pytest

import quillmoss
from fixture_types import RunPython

DEFAULTS = {
    "handle_pool_max_per_key": 64,
    "handle_pool_max_total": 2048,
    "io_worker_count": 0,
    "buffer_pool_max": 512,
    "buffer_size": 65536,
    "close_timeout_ms": 4000,
    "iocp_batch_size": 64,
    "io_uring_queue_depth": 256,
    "io_uring_sqpoll": False,
    "adaptive_batch": True,
    "adaptive_target_latency_us": 1000,
}

# A valid record in which every setting differs from its default, so that a
# partial write or a fall-back to defaults is visible.
CHANGED = {
    "handle_pool_max_per_key": 8,
    "handle_pool_max_total": 16,
    "io_worker_count": 3,
    "buffer_pool_max": 7,
    "buffer_size": 4096,
    "close_timeout_ms": 1500,
    "iocp_batch_size": 17,
    "io_uring_queue_depth": 32,
    "io_uring_sqpoll": True,
    "adaptive_batch": False,
    "adaptive_target_latency_us": 250,
}

INVALID = "Invalid configuration"


def test_defaults() -> None:
    config = quillmoss.get_config()
    assert config == DEFAULTS
    assert list(config) == list(DEFAULTS)
    for key in ("io_uring_sqpoll", "adaptive_batch"):
        assert type(config[key]) is bool


def test_every_key_is_stored_and_reported() -> None:
    # What the binding really returns is checked, not what its stub says.
    assert quillmoss.configure(CHANGED) is None  # type: ignore[func-returns-value]
    config = quillmoss.get_config()
    assert config == CHANGED
    assert list(config) == list(DEFAULTS)


def test_get_config_returns_a_snapshot() -> None:
    snapshot = quillmoss.get_config()
    snapshot["buffer_size"] = 1
    assert quillmoss.get_config() == DEFAULTS


def test_partial_update_keeps_other_keys() -> None:
    quillmoss.configure(CHANGED)
    quillmoss.configure({"buffer_size": 8192})
    assert quillmoss.get_config() == {**CHANGED, "buffer_size": 8192}


@pytest.mark.parametrize(
    "options",
    [
        {},
        {"enable_debug_log": True},
        {"not_a_setting": "anything", "BUFFER_SIZE": 1},
    ],
    ids=["empty", "enable_debug_log", "unknown_keys"],
)
def test_options_that_change_nothing(options: dict[str, Any]) -> None:
    quillmoss.configure(CHANGED)
    assert quillmoss.configure(options) is None  # type: ignore[func-returns-value]  # as above
    assert quillmoss.get_config() == CHANGED


def test_dict_subclass_accepted() -> None:
    class Options(dict[str, int | bool]):
        pass

    quillmoss.configure(Options(buffer_size=12345, io_uring_sqpoll=True))
    config = quillmoss.get_config()
    assert (config["buffer_size"], config["io_uring_sqpoll"]) == (12345, True)


@pytest.mark.parametrize(
    "options",
    [
        {"io_worker_count": 0},
        {"io_worker_count": 128},
        {"iocp_batch_size": 1},
        {"iocp_batch_size": 256},
        {"adaptive_target_latency_us": 1},
        {"adaptive_target_latency_us": 10000},
        {"close_timeout_ms": 1},
        {"close_timeout_ms": 30000},
        {"io_uring_queue_depth": 1},
        {"io_uring_queue_depth": 4096},
        {"buffer_pool_max": 1, "buffer_size": 1},
        {"buffer_pool_max": 2**64 - 1, "buffer_size": 2**64 - 1},
        {"handle_pool_max_per_key": 10, "handle_pool_max_total": 10},
        {"handle_pool_max_per_key": 1},
        {"handle_pool_max_per_key": 2048},
        {"handle_pool_max_total": 2**64 - 1},
        {"io_uring_sqpoll": True, "adaptive_batch": False},
    ],
    ids=lambda options: ",".join(f"{k}={v}" for k, v in options.items()),
)
def test_accepted_edges(options: dict[str, int | bool]) -> None:
    quillmoss.configure(options)
    assert quillmoss.get_config() == {**DEFAULTS, **options}


REJECTED = [
    # Keys with a message of their own, raised as soon as the key is reached.
    ({"io_worker_count": 129}, "io_worker_count must be 0-128"),
    ({"io_worker_count": 2**32 - 1}, "io_worker_count must be 0-128"),
    ({"iocp_batch_size": 0}, "iocp_batch_size must be 1-256"),
    ({"iocp_batch_size": 257}, "iocp_batch_size must be 1-256"),
    ({"adaptive_target_latency_us": 0}, "adaptive_target_latency_us must be 1-10000"),
    ({"adaptive_target_latency_us": 10001}, "adaptive_target_latency_us must be 1-10000"),
    # Ranges checked on the whole record.
    ({"close_timeout_ms": 0}, INVALID),
    ({"close_timeout_ms": 30001}, INVALID),
    ({"buffer_size": 0}, INVALID),
    ({"buffer_pool_max": 0}, INVALID),
    ({"io_uring_queue_depth": 0}, INVALID),
    ({"io_uring_queue_depth": 4097}, INVALID),
    ({"handle_pool_max_per_key": 0}, INVALID),
    ({"handle_pool_max_per_key": 2049}, INVALID),
    # The kept per-key limit (64) is above the new total.
    ({"handle_pool_max_total": 10}, INVALID),
    ({"handle_pool_max_per_key": 11, "handle_pool_max_total": 10}, INVALID),
    ({"io_worker_count": 8, "buffer_size": 0}, INVALID),
    # Visiting order: io_worker_count comes before buffer_size, so its
    # message wins over the conversion failure of the later key.
    ({"io_worker_count": 200, "buffer_size": "x"}, "io_worker_count must be 0-128"),
    ({"buffer_size": 0, "iocp_batch_size": 0}, "iocp_batch_size must be 1-256"),
    (
        {"close_timeout_ms": 0, "adaptive_target_latency_us": 0},
        "adaptive_target_latency_us must be 1-10000",
    ),
]


@pytest.mark.parametrize("options, message", REJECTED, ids=[str(r[0]) for r in REJECTED])
def test_rejected(options: dict[str, Any], message: str) -> None:
    with pytest.raises(ValueError) as caught:
        quillmoss.configure(options)
    assert type(caught.value) is ValueError
    assert str(caught.value) == message
    assert quillmoss.get_config() == DEFAULTS


# The whole record is validated, kept values included, and nothing of a
# rejected call is written.
REJECTED_AFTER_CHANGES = [
    ({"handle_pool_max_total": 7}, INVALID),
    ({"handle_pool_max_per_key": 17}, INVALID),
    ({"handle_pool_max_per_key": 64, "handle_pool_max_total": 2048, "buffer_size": 0}, INVALID),
    ({"io_worker_count": 8, "buffer_pool_max": 0}, INVALID),
    ({"io_worker_count": 8, "iocp_batch_size": 300}, "iocp_batch_size must be 1-256"),
]


@pytest.mark.parametrize(
    "options, message", REJECTED_AFTER_CHANGES, ids=[str(r[0]) for r in REJECTED_AFTER_CHANGES]
)
def test_rejected_after_changes(options: dict[str, int | bool], message: str) -> None:
    quillmoss.configure(CHANGED)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        quillmoss.configure(options)
    assert quillmoss.get_config() == CHANGED


# A value the binding cannot convert to the setting's type ends configure
# with a RuntimeError; its text belongs to the binding library.
CONVERSION_FAILURES = [
    {"buffer_size": "x"},
    {"buffer_size": -1},
    {"buffer_size": 1.5},
    {"buffer_size": 2**64},
    {"buffer_pool_max": None},
    {"io_worker_count": -1},
    {"io_worker_count": 2**32},
    {"close_timeout_ms": 2**32},
    {"adaptive_target_latency_us": "1000"},
    {"handle_pool_max_total": 2.0},
    {"io_uring_sqpoll": 1},
    {"io_uring_sqpoll": "yes"},
    {"adaptive_batch": 0},
    {"adaptive_batch": None},
    # buffer_size is visited before iocp_batch_size, so its conversion
    # failure comes first.
    {"buffer_size": "x", "iocp_batch_size": 0},
    # Keys before the failing one were already converted into the working
    # copy; none of them may reach the record.
    {"handle_pool_max_per_key": 1, "io_worker_count": 5, "buffer_size": 100, "adaptive_batch": 1},
]


@pytest.mark.parametrize("options", CONVERSION_FAILURES, ids=str)
def test_conversion_failure(options: dict[str, Any]) -> None:
    quillmoss.configure(CHANGED)
    with pytest.raises(RuntimeError):
        quillmoss.configure(options)
    assert quillmoss.get_config() == CHANGED


def test_reset_restores_defaults() -> None:
    quillmoss.configure(CHANGED)
    assert quillmoss.reset_config() is None  # type: ignore[func-returns-value]  # as above
    assert quillmoss.get_config() == DEFAULTS
    # And the restored record validates against the kept handle limits again.
    quillmoss.configure({"handle_pool_max_total": 64})
    assert quillmoss.get_config()["handle_pool_max_total"] == 64


def test_settings_survive_cleanup(run_python: RunPython) -> None:
    result = run_python(
        f"""
        import asyncio
        import quillmoss

        async def use():
            f = quillmoss.AsyncFile("data.bin", "w+b")
            await f.write(b"survives")
            data = await f.read_at(0, 8)
            await f.close()
            return data

        quillmoss.configure({CHANGED!r})
        print(asyncio.run(use()))
        quillmoss.cleanup()
        print(quillmoss.get_config() == {CHANGED!r})
        print(asyncio.run(use()))
        quillmoss.reset_config()
        print(quillmoss.get_config() == {DEFAULTS!r})
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["b'survives'", "True", "b'survives'", "True"]
