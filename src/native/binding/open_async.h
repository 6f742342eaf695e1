// open_async: the operating-system open runs on a pool worker and the future
// resolves, through the loop's loop_record, to a ready AsyncFile.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace quillmoss {

nanobind::object open_async(const std::string &path, const std::string &mode);

}  // namespace quillmoss
