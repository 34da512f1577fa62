// SPDX-License-Identifier: MIT
// The library's options as the commands hold them: released on every way
// out of a run, a fuzz build's unwinding included.
#pragma once

#include <memory>

#include "kovrel.h"

struct OptionsFree {
  void operator()(kovrel_options* options) const { kovrel_options_free(options); }
};
using OptionsOwner = std::unique_ptr<kovrel_options, OptionsFree>;
