// Stand-in for the triple-sink form of the delta scan until the scan itself
// offers it: same contract, the sequential scan underneath.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/patch_format.h"

struct TripleSink {
  // Receives the next `count` triples in scan order; returns false to stop the scan.
  bool (*put)(void* context, const ControlTriple* triples, std::size_t count);
  void* context;
};
enum class ScanStatus { kDone, kStopped, kNoMemory };

// Runs the delta scan of new_data against old_data and its suffix array and
// hands every triple to `sink`, in order. `threads` is accepted for the
// scan's parallel form; the result never depends on it.
ScanStatus delta_scan_to_sink(const std::uint8_t* old_data, std::int32_t old_size,
                              const std::int32_t* sa, const std::uint8_t* new_data,
                              std::int32_t new_size, unsigned threads, TripleSink sink);
