"""The README's example program, as a newcomer would use it: it passes
`mypy --strict` against the installed package (the generated stubs and
py.typed), misuse is reported, and the program runs and prints what the file
holds."""

import ast
import collections
import pathlib
import re
import subprocess
import sys

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"

# Each line marked "error" must be reported, and nothing else.
MISUSE = """\
import quillmoss


async def misuse() -> None:
    async with quillmoss.open("x") as binary:
        line: str = await binary.readline()  # error: bytes, not str
    async with quillmoss.open("x", "r", encoding="utf-8") as text:
        await text.write(b"bytes")  # error: text mode writes str
        async for text_line in text:
            text_line.decode()  # error: lines of a text file are str
    raw = await quillmoss.open_async("x")
    count: str = await raw.write(b"x")  # error: a count
    await raw.read_at("0")  # error: offsets are int
    size: str = quillmoss.get_config()["buffer_size"]  # error: settings are int
"""


def example_program() -> str:
    section = README.read_text(encoding="utf-8").split("\n## Example program\n", 1)[1]
    return section.split("```python\n", 1)[1].split("```", 1)[0]


def test_example_program_and_misuse_under_mypy_strict(tmp_path: pathlib.Path) -> None:
    (tmp_path / "example.py").write_text(example_program())
    (tmp_path / "misuse.py").write_text(MISUSE)
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--cache-dir",
            str(tmp_path / "cache"),
            "example.py",
            "misuse.py",
        ],
        cwd=tmp_path,  # the installed package, not the source folder
        capture_output=True,
        text=True,
        timeout=300,
    )
    reported = {
        (name, int(line))
        for name, line in re.findall(r"^(\S+\.py):(\d+): error", result.stdout, re.M)
    }
    expected = {
        ("misuse.py", n) for n, line in enumerate(MISUSE.splitlines(), 1) if "# error" in line
    }
    assert reported == expected, result.stdout + result.stderr


def test_example_program_runs(tmp_path: pathlib.Path) -> None:
    (tmp_path / "example.py").write_text(example_program())
    log = tmp_path / "example.log"
    result = subprocess.run(
        [sys.executable, "example.py", str(log)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    counts, first_line, pieces = map(ast.literal_eval, result.stdout.splitlines())
    with open(log, encoding="utf-8") as f:
        assert counts == collections.Counter(line.split(" ", 1)[0] for line in f)
    data = log.read_bytes()
    assert first_line == data.splitlines(keepends=True)[0]
    assert pieces == [data[offset : offset + 5] for offset in (0, 100, 200)]
