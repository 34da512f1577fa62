// SPDX-License-Identifier: MIT
// Where the delta scan's triples go, and how a scan ends: shared by the
// sequential and the parallel scan.
#pragma once

#include <cstddef>

#include "patch_format.h"

namespace kovrel {

// Where the scan's triples go.
struct TripleSink {
  // Receives the next `count` triples in scan order; returns false to stop the scan.
  bool (*put)(void* context, const ControlTriple* triples, std::size_t count);
  void* context;
};

enum class ScanStatus { kDone, kStopped, kNoMemory };

}  // namespace kovrel
