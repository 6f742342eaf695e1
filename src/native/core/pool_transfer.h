// One blocking transfer (pread/pwrite, read/write on a stream, or fsync) run on the
// process-wide worker pool, completed through the backend's deliver slots.
//
// Used by the worker-pool backend for every transfer, and by the io_uring
// backend for writes to files that cannot start a buffered write without
// blocking (the kernel would hand each of those to its own workers anyway,
// at a higher cost).
#pragma once

#include <cstdint>

#include "core/file_backend.h"

namespace quillmoss {

// The backend must be pinned by the operation (begin_operation), and the
// context holds its share of the descriptor: both hold while the operation
// is counted in flight.
// The piece is the context's next one (FileBackend::piece_of).
void submit_pool_transfer(IOBackendBase *backend, OpContext *ctx, Transfer kind);

}  // namespace quillmoss
