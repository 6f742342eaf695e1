// The mode-string grammar shared by both backends.
//
// Only the presence of 'r', 'w', 'a', 'x' and '+' matters; order, repetition
// and every other character are ignored. Errors are std::invalid_argument with
// the message Python shows as ValueError.
// Interpreter-free.
#pragma once

#include <string_view>

namespace quillmoss {

struct OpenMode {
    int open_flags;
    bool append;
};

inline constexpr int kNewFilePermissions = 0644;

OpenMode parse_open_mode(std::string_view mode);
// For an adopted descriptor: validates the mode and returns the append flag.
bool parse_fd_mode(std::string_view mode);

}  // namespace quillmoss
