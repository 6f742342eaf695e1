// The `async for` step of the line-reading files (quillmoss/_wrapper.py,
// quillmoss/_text.py), in native code.
//
// Iterating a file hands out lines its last large read already split. Done
// as an `async def __anext__`, each line costs a coroutine made, run and
// thrown away, as much again as the line itself. The native step is the
// class's `__anext__` method: when a split line is ready and nothing else
// has a claim on the file (no operation waits for the file's lock, close()
// was not called), it takes the line out of the file's own attributes and
// returns it inside a ready awaitable, which `await` unpacks without
// suspending. Otherwise it returns the class's `_next_line_slow()`
// coroutine, the full step written in Python, which checks all of it again.
//
// Owns nothing beyond the awaitable type (made once, at import) and the
// interned attribute names. Interpreter held throughout; the file's
// attributes are read through its instance dictionary, never a property.
#pragma once

#include <nanobind/nanobind.h>

namespace quillmoss {

void bind_line_steps(nanobind::module_ &m);

}  // namespace quillmoss
