// A descriptor number with one owner: the number stays open, and stays this
// library's, for as long as anything holds a share.
//
// A file holds one share from open to close; every operation in flight holds
// one more (see OpContext). The last share closes the number, so a transfer
// queued before a close, or still in the kernel after it, can never reach a
// number that a later open reused. A descriptor the caller lends us
// (AsyncFile(fd, owns_fd=False)) is duplicated first: the caller may close or
// reuse their number at any time without redirecting our operations.
// Interpreter-free; shares are handed between threads freely.
#pragma once

#include <fcntl.h>
#include <errno.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace quillmoss {

class Descriptor {
public:
    // Takes ownership of `number` (-1: none; operations on it fail with EBADF).
    explicit Descriptor(int number) noexcept : number_(number) {}
    ~Descriptor() {
        if (number_ >= 0) ::close(number_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    // A private, close-on-exec duplicate of a number the caller keeps. A
    // number that is not open gives a Descriptor of -1 (its operations fail
    // with EBADF); any other failure (no number left: EMFILE) is returned
    // as the errno, with no Descriptor.
    static std::shared_ptr<Descriptor> duplicate_of(int borrowed, int &error) {
        int own = ::fcntl(borrowed, F_DUPFD_CLOEXEC, 0);
        error = own == -1 && errno != EBADF ? errno : 0;
        if (error != 0) return nullptr;
        return std::make_shared<Descriptor>(own);
    }
    static std::shared_ptr<Descriptor> adopt(int owned) { return std::make_shared<Descriptor>(owned); }

    int number() const noexcept { return number_; }

private:
    const int number_;
};

using DescriptorShare = std::shared_ptr<Descriptor>;

}  // namespace quillmoss
