// SPDX-License-Identifier: MIT
// The choice of format 2's executable transform.
//
// The transform pays where the new build was linked anew (the references
// of moved code agree once absolute) and costs where bytes were moved
// without relinking: there the absolute forms of the moved code no longer
// agree while the relative ones did. The guard sees which: it counts the
// new file's sampled windows that the old file lacks, plain and
// transformed. On real pairs the transformed count is 0.4 to 1.2 times the
// plain one, on bytes moved without relinking 7.5 times.
#include "exec_choice.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "exec_transform.h"
#include "thread_start.h"

namespace kovrel {

namespace {

constexpr std::size_t kWindow = 12;

std::uint64_t window_hash(const std::uint8_t* p) {
  std::uint64_t a = 0;
  std::uint32_t b = 0;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + 8, 4);
  std::uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (std::uint64_t{b} + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
  h ^= h >> 29;
  return h * 0xBF58476D1CE4E5B9ull;
}

// The hashes of the sampled windows (top six bits zero: one in 64).
std::vector<std::uint64_t> sampled_windows(const std::uint8_t* data, std::uint64_t size) {
  std::vector<std::uint64_t> out;
  if (size < kWindow) return out;
  out.reserve(static_cast<std::size_t>(size / 56));
  for (std::uint64_t i = 0; i + kWindow <= size; ++i) {
    const std::uint64_t h = window_hash(data + i);
    if ((h >> 58) == 0) out.push_back(h);
  }
  return out;
}

// Transforms a copy of data[0..size) in the range, segment by segment.
std::unique_ptr<std::uint8_t[]> transformed_copy(const std::uint8_t* data, std::uint64_t size,
                                                 ExecTransform t, unsigned reach,
                                                 ExecRange range) {
  std::unique_ptr<std::uint8_t[]> copy(new (std::nothrow) std::uint8_t[std::max<std::uint64_t>(size, 1)]);
  if (!copy) return copy;
  std::memcpy(copy.get(), data, static_cast<std::size_t>(size));
  if (range.begin < range.end) {
    apply_exec_transform(t, reach,
                         std::span<std::uint8_t>(copy.get() + range.begin,
                                                 static_cast<std::size_t>(range.end - range.begin)),
                         range.begin);
  }
  return copy;
}

ExecKind kind_of(const std::uint8_t* data, std::uint64_t size) {
  return detect_exec_kind(std::span<const std::uint8_t>(
      data, static_cast<std::size_t>(std::min<std::uint64_t>(size, kExecHeadBytes))));
}

ExecRange range_of(ExecKind kind, const std::uint8_t* data, std::uint64_t size) {
  return find_code_range(kind,
                         std::span<const std::uint8_t>(
                             data, static_cast<std::size_t>(std::min<std::uint64_t>(size, kExecHeadBytes))),
                         size);
}

}  // namespace

double missing_window_share(const std::uint8_t* old_data, std::uint64_t old_size,
                            const std::uint8_t* new_data, std::uint64_t new_size,
                            unsigned threads) {
  std::vector<std::uint64_t> old_windows, new_windows;
  std::atomic<bool> failed{false};
  run_slices(threads > 1 ? 2 : 1, [&](unsigned k) {
    try {
      if (k == 0 || threads <= 1) {
        old_windows = sampled_windows(old_data, old_size);
        std::sort(old_windows.begin(), old_windows.end());
      }
      if (k == 1 || threads <= 1) new_windows = sampled_windows(new_data, new_size);
    } catch (const std::bad_alloc&) {
      failed = true;
    }
  });
  if (failed) return -1;
  if (new_windows.empty()) return 0;
  std::size_t missing = 0;
  for (const std::uint64_t h : new_windows) {
    missing += std::binary_search(old_windows.begin(), old_windows.end(), h) ? 0 : 1;
  }
  return static_cast<double>(missing) / static_cast<double>(new_windows.size());
}

kovrel_status plan_exec_transform(const std::uint8_t* old_data, std::uint64_t old_size,
                                  const std::uint8_t* new_data, std::uint64_t new_size,
                                  unsigned threads, TransformedPair* pair) {
  pair->fields = Format2Transform{};
  const ExecKind old_kind = kind_of(old_data, old_size);
  const ExecKind new_kind = kind_of(new_data, new_size);
  const ExecTransform t = exec_transform_of(old_kind);
  if (t == ExecTransform::kNone || t != exec_transform_of(new_kind)) return KOVREL_OK;
  const ExecRange old_range = range_of(old_kind, old_data, old_size);
  const ExecRange new_range = range_of(new_kind, new_data, new_size);
  const unsigned reach = exec_reach_bits(std::max(old_range.end - old_range.begin,
                                                  new_range.end - new_range.begin));
  try {
    // The copies, then the two measures (each of its two files), side by
    // side where there are threads; the result never depends on them.
    const unsigned pair_threads = threads > 1 ? 2 : 1;
    run_slices(pair_threads, [&](unsigned k) {
      if (k == 0) pair->old_data = transformed_copy(old_data, old_size, t, reach, old_range);
      if (k == 1 || pair_threads == 1) {
        pair->new_data = transformed_copy(new_data, new_size, t, reach, new_range);
      }
    });
    if (!pair->old_data || !pair->new_data) return KOVREL_ERROR_NO_MEMORY;
    double plain = 0, moved = 0;
    run_slices(pair_threads, [&](unsigned k) {
      if (k == 0) plain = missing_window_share(old_data, old_size, new_data, new_size, threads / 2);
      if (k == 1 || pair_threads == 1) {
        moved = missing_window_share(pair->old_data.get(), old_size, pair->new_data.get(),
                                     new_size, threads / 2);
      }
    });
    if (plain < 0 || moved < 0) return KOVREL_ERROR_NO_MEMORY;
    if (plain == 0 || moved > kExecGuardLimit * plain) {
      pair->old_data.reset();
      pair->new_data.reset();
      return KOVREL_OK;
    }
  } catch (const std::bad_alloc&) {
    return KOVREL_ERROR_NO_MEMORY;
  }
  Format2Transform& f = pair->fields;
  f.id = static_cast<std::uint8_t>(t);
  f.reach_bits = static_cast<std::uint8_t>(t == ExecTransform::kX86_64 ? reach : 0);
  f.old_begin = old_range.begin;
  f.old_end = old_range.end;
  f.new_begin = new_range.begin;
  f.new_end = new_range.end;
  f.real_old = old_data;
  f.real_new = new_data;
  return KOVREL_OK;
}

}  // namespace kovrel
