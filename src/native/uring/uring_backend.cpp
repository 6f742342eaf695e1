#include "uring/uring_backend.h"

#include <liburing.h>
#include <unistd.h>

#include <stdexcept>

#include "config/config.h"
#include "core/pool_transfer.h"
#include "workers/thread_pool.h"

namespace quillmoss {

UringBackend::UringBackend(const std::string &path, std::string_view mode) {
    open_path(path, mode);
}

UringBackend::UringBackend(DescriptorShare opened, std::string_view mode) {
    adopt_opened(std::move(opened), mode);
}

UringBackend::UringBackend(int fd, std::string_view mode, bool owns_fd) {
    adopt_descriptor(fd, mode, owns_fd);
}

UringBackend::~UringBackend() {
    close_impl();
    instance_.store(nullptr);
}

void UringBackend::attach_services() {
    std::shared_ptr<UringInstance> instance = UringInstance::of_loop(*loop_record_);
    if (!instance) throw std::runtime_error("Failed to acquire io_uring instance");
    instance_.store(std::move(instance));
}

void UringBackend::on_close() { instance_.store(nullptr); }

bool UringBackend::waits_for_a_worker(const OpContext *ctx) const noexcept {
    // Not yet learnt (the first write) counts: it may end up there.
    bool pool_write =
        ctx->step == StepKind::Write && nowait_writes_ != NowaitWrites::Supported && !stream_;
    return pool_write || has_blocking_part(ctx);
}

bool UringBackend::workers_busy() const noexcept {
    return GlobalThreadPool::instance().saturated();
}

void UringBackend::cancel_request_in_kernel(const OpContext *ctx) {
    if (std::shared_ptr<UringInstance> instance = instance_.load())
        instance->cancel_request_of(ctx);
}

void UringBackend::submit_transfer(OpContext *ctx, Transfer kind) {
    if (kind == Transfer::Blocking || GlobalThreadPool::on_worker_thread()) {
        // A step's blocking part runs on a worker, and so does the transfer
        // it starts there: the kernel cancels ring requests of a thread that
        // exits, and a worker may leave when cleanup() stops the pool.
        GlobalThreadPool::instance().ensure_started(worker_count_);
        submit_pool_transfer(this, ctx, kind);
        return;
    }
    if (kind == Transfer::Write && nowait_writes_ == NowaitWrites::Unsupported && !stream_) {
        // The kernel cannot start this write without blocking and would
        // hand it to one of its workers; the pool does the same blocking
        // call with a cheaper hand-off back to the loop.
        GlobalThreadPool::instance().ensure_started(worker_count_);
        submit_pool_transfer(this, ctx, kind);
        return;
    }
    submit_request(ctx, kind);
}

void UringBackend::submit_request(OpContext *ctx, Transfer kind) {
    std::shared_ptr<UringInstance> instance = instance_.load();
    PendingRequest request{ctx, IORING_OP_FSYNC, ctx->descriptor->number(), 0, 0, 0, stream_};
    if (kind != Transfer::Sync) {
        Piece piece = piece_of(ctx);
        request.opcode = kind == Transfer::Read ? IORING_OP_READ : IORING_OP_WRITE;
        request.addr = reinterpret_cast<uint64_t>(piece.address);
        request.len = static_cast<uint32_t>(piece.length);
        // Offset -1 asks the kernel for the stream's own position.
        request.offset = piece.offset;
    }
    // A read the in-place try could not take from the page cache goes to
    // the disk: the completion thread enters it, with the rest of this loop
    // turn's.
    bool hand_off = kind == Transfer::Read && !stream_ &&
                    request.len <= UringInstance::kInlineCopyLimit && PyGILState_Check();
    bool taken = false;
    if (instance && hand_off) {
        if (instance->hand_off(request, taken)) loop_record_->flush_service_after_this_turn();
    } else if (instance) {
        taken = instance->submit(request);
    }
    if (!taken) {
        // The file let go of its ring (closed or dropped with transfers still
        // going on), or another thread's cleanup() shut the ring down since
        // this file bound: the pool does the same call, so the transfer is
        // still carried out whole; the file binds to a new ring at its next
        // operation.
        GlobalThreadPool::instance().ensure_started(worker_count_);
        submit_pool_transfer(this, ctx, kind);
        return;
    }
    // Later pieces are submitted by the thread that saw the last one end;
    // only a thread holding the interpreter may settle what it reaps.
    // A settled read may start the next step of its chain, which submits
    // again from inside this reap: one reap per thread at a time keeps that
    // from nesting without bound.
    static thread_local bool reaping = false;
    if (hand_off || reaping || !PyGILState_Check()) return;
    reaping = true;
    reap_inline(*instance);
    reaping = false;
}

void UringBackend::reap_inline(UringInstance &instance) {
    Harvested reaped[UringInstance::kInlineReapLimit];
    unsigned count = instance.reap_inline(reaped);
    for (unsigned i = 0; i < count; ++i) {
        auto [context, result] = reaped[i];
        context->backend->resolve_now(context, result);
    }
}

}  // namespace quillmoss
