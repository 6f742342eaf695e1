// The module's entry for calls on paths and whole files (paths/path_call.h):
// one function, `path_call`, that quillmoss/_fs.py gives the system call's
// arguments already converted, as the os module would convert them.
#pragma once

#include <nanobind/nanobind.h>

namespace quillmoss {

void bind_path_calls(nanobind::module_ &m);

}  // namespace quillmoss
