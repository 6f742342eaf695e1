"""`python -m quillmoss info` and `python -m quillmoss bench`: what this
machine gives quillmoss, and how it compares with the other ways an asyncio
program reads and writes files.

The parent process (`runner`) prepares the files and runs every competitor in
a fresh child process (`workloads`, or fio) once per round, so no competitor
inherits another's threads, rings or allocator state; `report` turns the
rounds into a table, JSON and a chart.
"""
