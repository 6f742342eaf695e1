// A descriptor number with one owner: the number stays open, and stays this
// library's, for as long as anything holds a share.
//
// A file holds one share from open to close; every operation in flight holds
// one more (see OpContext). The last share closes the number, so a transfer
// queued before a close, or still in the kernel after it, can never reach a
// number that a later open reused. A descriptor the caller lends us
// (AsyncFile(fd, owns_fd=False)) is duplicated first: the caller may close or
// reuse their number at any time without redirecting our operations.
// Shares are handed between threads freely; the number of the last one is
// never closed on a thread holding the interpreter, unless by close_now.
#pragma once

#include <fcntl.h>
#include <errno.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace quillmoss {

// Closes a number now, or hands it to the closer's thread when the calling
// thread holds the interpreter (closer.cpp).
void close_descriptor_number(int number) noexcept;

class Descriptor {
public:
    // Takes ownership of `number` (-1: none; operations on it fail with EBADF).
    explicit Descriptor(int number) noexcept : number_(number) {}
    // On a thread holding the interpreter (the loop's) the number is closed
    // by the closer's thread (closer.h): close(2) may wait.
    ~Descriptor() {
        if (number_ >= 0) close_descriptor_number(number_);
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
    // The one remaining share closes its number on the calling thread (a
    // synchronous close, whose caller waits for exactly that).
    void close_now() noexcept {
        if (number_ >= 0) ::close(number_);
        number_ = -1;
    }

private:
    int number_;
};

using DescriptorShare = std::shared_ptr<Descriptor>;

}  // namespace quillmoss
