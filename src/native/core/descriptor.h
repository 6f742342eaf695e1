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
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <memory>
#include <utility>

namespace quillmoss {

// Closes a number now, or hands it to the closer's thread when the calling
// thread holds the interpreter (closer.cpp).
void close_descriptor_number(int number) noexcept;

// What an open descriptor is, as a file learns it when it takes the
// descriptor over (lseek, fcntl, fstat). An open on a worker learns it there,
// so the file made on the loop thread asks the system nothing.
struct DescriptorFacts {
    bool stream = false;       // no positions: a pipe, FIFO, socket or terminal
    bool char_device = false;  // keeps its own position (/dev/null, a tape)
    bool appends = false;      // O_APPEND: every write goes to the end
    bool directory = false;
    bool stat_known = false;  // fstat answered (size and kind below)
    uint64_t size = 0;

    static DescriptorFacts of(int number) noexcept {
        DescriptorFacts facts;
        facts.stream = ::lseek(number, 0, SEEK_CUR) == -1 && errno == ESPIPE;
        int status = ::fcntl(number, F_GETFL);
        facts.appends = status != -1 && (status & O_APPEND) != 0;
        struct stat info;
        if (::fstat(number, &info) == 0) {
            facts.stat_known = true;
            facts.char_device = S_ISCHR(info.st_mode);
            facts.directory = S_ISDIR(info.st_mode);
            facts.size = static_cast<uint64_t>(info.st_size);
        }
        return facts;
    }
};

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
    static std::shared_ptr<Descriptor> adopt(int owned) {
        return std::make_shared<Descriptor>(owned);
    }

    int number() const noexcept { return number_; }
    // Learnt where the descriptor was opened, before it is shared (or empty).
    void learn_facts() noexcept {
        facts_ = DescriptorFacts::of(number_);
        facts_known_ = true;
    }
    bool facts_known() const noexcept { return facts_known_; }
    const DescriptorFacts &facts() const noexcept { return facts_; }
    // The one remaining share closes its number on the calling thread (a
    // synchronous close, whose caller waits for exactly that).
    void close_now() noexcept {
        if (number_ >= 0) ::close(number_);
        number_ = -1;
    }

private:
    int number_;
    DescriptorFacts facts_;
    bool facts_known_ = false;
};

using DescriptorShare = std::shared_ptr<Descriptor>;

}  // namespace quillmoss
