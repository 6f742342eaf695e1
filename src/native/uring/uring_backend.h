// The io_uring backend: reads, writes and syncs become requests on the ring
// of the loop the file is bound to; seek, tell and truncate finish on the
// calling thread.
//
// Owns: a share of its loop's ring instance (the loop record's service) from
// binding until close.
// `instance_` is an atomic shared owner, so a close on one thread and a
// submission on another never race on it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "core/file_backend.h"
#include "uring/uring_instance.h"

namespace quillmoss {

class UringBackend final : public FileBackend {
public:
    UringBackend(const std::string &path, std::string_view mode);
    UringBackend(int fd, std::string_view mode, bool owns_fd);
    // Takes over a descriptor open_async opened.
    UringBackend(DescriptorShare opened, std::string_view mode);
    ~UringBackend() override;

protected:
    void attach_services() override;
    void submit_transfer(OpContext *ctx, Transfer kind) override;
    void on_close() override;
    void cancel_request_in_kernel(const OpContext *ctx) override;
    // Steps' blocking parts and writes the file system cannot start without
    // blocking go to the pool.
    bool waits_for_a_worker(const OpContext *ctx) const noexcept override;
    bool workers_busy() const noexcept override;

private:
    void submit_request(OpContext *ctx, Transfer kind);
    void reap_inline(UringInstance &instance);

    std::atomic<std::shared_ptr<UringInstance>> instance_;
};

}  // namespace quillmoss
