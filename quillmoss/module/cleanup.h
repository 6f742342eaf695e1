// cleanup(): stops every native thread the module started and retires the
// per-loop state, so the interpreter can exit with no native thread holding
// or waiting for Python objects.
#pragma once

namespace quillmoss {

void cleanup();

}  // namespace quillmoss
