"""The README's file system examples run as written: each block, in order,
inside one coroutine, in a folder holding the files they name."""

import pathlib
import textwrap

from fixture_types import RunPython

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
SECTION = "\n## The file system: "


def file_system_examples() -> list[str]:
    section = README.read_text(encoding="utf-8").split(SECTION, 1)[1].split("\n## ", 1)[0]
    return [block.split("```", 1)[0] for block in section.split("```python\n")[1:]]


def test_the_file_system_examples_run(tmp_path: pathlib.Path, run_python: RunPython) -> None:
    examples = file_system_examples()
    assert len(examples) >= 5, "the section lost its examples"
    (tmp_path / "data.bin").write_bytes(b"data")
    (tmp_path / "logs").mkdir()
    (tmp_path / "logs" / "a.log").write_text("one\n")
    (tmp_path / "app").mkdir()
    (tmp_path / "app" / "config.json").write_text('{"mode": "old"}', encoding="utf-8")
    (tmp_path / "build" / "tmp" / "deep").mkdir(parents=True)
    (tmp_path / "backup").mkdir()
    body = textwrap.indent("\n".join(examples), "    ")
    program = f"""
import asyncio, os
import quillmoss
import quillmoss.os
import quillmoss.os.path
import quillmoss.shutil
import quillmoss.tempfile

os.chdir({str(tmp_path)!r})

async def main():
{body}

asyncio.run(main())
"""
    done = run_python(program)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "logs" / "2026").is_dir()
    assert (tmp_path / "backup" / "data.bin").read_bytes() == b"data"
    assert not (tmp_path / "build" / "tmp").exists()
    assert (tmp_path / "app" / "config.json").read_text(encoding="utf-8") == '{"mode": "new"}'
    assert "a.log" in done.stdout and "scratch" in done.stdout
