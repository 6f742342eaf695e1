"""`python -m quillmoss info|bench`."""

from quillmoss.bench.cli import main

if __name__ == "__main__":
    raise SystemExit(main())
