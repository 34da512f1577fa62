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

// Triples on their way to a sink, handed over kBatch at a time: the one
// buffer of the sequential and the parallel scan.
struct TripleBatch {
  static constexpr std::size_t kBatch = 256;
  TripleSink sink;
  std::size_t count = 0;
  bool refused = false;
  ControlTriple triples[kBatch];

  // Hands over what is held; false once the sink has refused a batch.
  bool flush() {
    if (count != 0 && !refused) refused = !sink.put(sink.context, triples, count);
    count = 0;
    return !refused;
  }
  bool add(const ControlTriple& t) {
    triples[count++] = t;
    return count < kBatch || flush();
  }
};

}  // namespace kovrel
