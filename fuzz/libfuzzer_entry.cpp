// SPDX-License-Identifier: MIT
// libFuzzer entry point; KOVREL_FUZZ_TARGET names the target function.
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return KOVREL_FUZZ_TARGET(data, size);
}
