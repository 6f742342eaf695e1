/*
 * Turns a mode string into open(2) flags and an append flag. ModeChars records which of r, w, a, x
 * and + appear, reject_invalid refuses x with w or a string holding none of r, w, a, x, and
 * parse_open_mode picks flags by precedence: x, then w, then a, else reading.
 */
#include "core/open_mode.h"

#include <fcntl.h>

#include <stdexcept>

namespace quillmoss {
namespace {

struct ModeChars {
    bool r = false, w = false, a = false, x = false, plus = false;

    explicit ModeChars(std::string_view mode) {
        for (char c : mode) {
            switch (c) {
                case 'r': r = true; break;
                case 'w': w = true; break;
                case 'a': a = true; break;
                case 'x': x = true; break;
                case '+': plus = true; break;
                default: break;
            }
        }
    }

    void reject_invalid() const {
        if (x && w) throw std::invalid_argument("Invalid mode: cannot combine x and w");
        if (!(r || w || a || x))
            throw std::invalid_argument("Invalid mode: missing mode character");
    }
};

}  // namespace

OpenMode parse_open_mode(std::string_view mode) {
    ModeChars chars(mode);
    chars.reject_invalid();

    int writing = chars.plus ? O_RDWR : O_WRONLY;
    // With x and a together, the file is created if absent but not required to be new (no O_EXCL),
    // and writes append.
    if (chars.x && chars.a) return {writing | O_CREAT | O_APPEND, true};
    if (chars.x) return {writing | O_CREAT | O_EXCL, false};
    // "wa" truncates and keeps the append bookkeeping, but the kernel is not
    // asked to append: the truncating row decides the flags.
    if (chars.w) return {writing | O_CREAT | O_TRUNC, chars.a};
    if (chars.a) return {writing | O_CREAT | O_APPEND, true};
    // Only r or its absence reaches here: "r" gives O_RDONLY, "r+" gives O_RDWR.
    return {chars.plus ? O_RDWR : O_RDONLY, false};
}

bool parse_fd_mode(std::string_view mode) {
    ModeChars chars(mode);
    chars.reject_invalid();
    // Same validation as parse_open_mode, but no open flags are built; only the append flag is
    // returned.
    return chars.a;
}

}  // namespace quillmoss
