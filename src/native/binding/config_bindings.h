// Python-facing configuration functions: configure, get_config, reset_config.
#pragma once

#include <nanobind/nanobind.h>

namespace quillmoss {

void configure(const nanobind::dict &options);
nanobind::dict get_config();
void reset_config();

}  // namespace quillmoss
