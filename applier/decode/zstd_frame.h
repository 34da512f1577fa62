// SPDX-License-Identifier: MIT
// The shape of a zstd frame that format 2 allows, checked before the frame
// is decoded: the one-shot decoder would take more (frames back to back,
// skippable frames, any window) than the format says a reader accepts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovrel {

// The largest window a format-2 zstd frame may declare.
inline constexpr std::uint64_t kMaxZstdWindow = std::uint64_t{1} << 25;

// True when src[0..size) is exactly one standard zstd frame (not a skippable
// one) that declares a window of at most kMaxZstdWindow bytes and no
// dictionary, with nothing after it.
bool is_format2_zstd_frame(const std::uint8_t* src, std::size_t size);

}  // namespace kovrel
