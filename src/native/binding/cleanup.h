// cleanup(): completes every operation in flight (its future fails with a
// "cleaned up" error, delivered on its own loop), stops every native thread
// the module started and retires the per-loop records, in a bounded time,
// from any thread, any number of times. The library works again afterwards:
// files bind to their loop anew at their next operation.
#pragma once

namespace quillmoss {

void cleanup();

}  // namespace quillmoss
