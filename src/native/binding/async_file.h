// The native object behind Python's AsyncFile: a thin layer that converts
// arguments, makes the two write_at checks and forwards to the file's backend.
// It adds no lock; the backend guards its own state.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <string>

#include "binding/backend_select.h"

namespace quillmoss {

class PyAsyncFile {
public:
    PyAsyncFile(const std::string &path, const std::string &mode);
    PyAsyncFile(int fd, const std::string &mode, bool owns_fd);
    PyAsyncFile(DescriptorShare opened, const std::string &mode);

    nanobind::object read(int64_t size);
    nanobind::object read_at(int64_t offset, int64_t size);
    nanobind::object write(nanobind::handle data);
    nanobind::object write_at(int64_t offset, nanobind::handle data);
    nanobind::object seek(int64_t offset, int whence);
    nanobind::object flush();
    nanobind::object close();
    nanobind::object tell();
    nanobind::object truncate(int64_t size);
    nanobind::object readinto(nanobind::handle buffer);
    nanobind::object read_many(nanobind::handle requests);
    nanobind::object readinto_many(nanobind::handle requests);
    nanobind::object write_many(nanobind::handle requests);
    int fileno();
    void close_impl();

private:
    IOBackendBase &backend() { return core_->backend(); }
    std::unique_ptr<AsyncFileCore> core_;
};

void bind_async_file(nanobind::module_ &module);

}  // namespace quillmoss
