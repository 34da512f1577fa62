// SPDX-License-Identifier: MIT
// The executable transform on a real file: its kind, the speed of the
// transform and of its undo (whole file and in decoder-sized chunks), a check
// that the undo gives the file back, and optionally the transformed file,
// for exec_transform_sizes.py to make patches of.
//
// Usage: bench_exec_transform [--variant V] [--code-only] [--chunk N] FILE [OUT]
//   --variant V   x86 (calls and RIP-relative operands), x86-call (calls
//                 only), x86-e8e9 (calls and jumps), arm64 (BL and ADRP),
//                 arm64-bl (BL only), none; default: the detected kind's
//   --code-only   transform only the file range that find_code_range gives
//   --reach-bits N  the x86-64 reach (default: exec_reach_bits of the code)
//   --reach-from F  take the reach from the larger code range of FILE and F,
//                 as a patch of the pair does
//   --similar-to OLD  also print the share of this file's 12-byte windows
//                 found in OLD, plain and transformed: a cheap sign of
//                 whether the transform pays for the pair (OLD, FILE)
//   --chunk N     chunk size of the chunked undo (default 65536)
// Prints: kind, variant, bytes transformed, MB/s of the transform, the whole
// undo and the chunked undo (best of several runs), and "round trip ok".
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "exec_transform.h"

using namespace kovrel;

namespace {

using Bytes = std::vector<std::uint8_t>;

enum class Variant { kDetected, kNone, kX86, kX86Calls, kX86CallsJumps, kArm64, kArm64Bl };

Bytes read_file(const char* path) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    std::perror(path);
    std::exit(2);
  }
  Bytes data;
  std::uint8_t buffer[1 << 16];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    data.insert(data.end(), buffer, buffer + got);
  }
  std::fclose(file);
  return data;
}

void write_file(const char* path, const Bytes& data) {
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr || std::fwrite(data.data(), 1, data.size(), file) != data.size() ||
      std::fclose(file) != 0) {
    std::perror(path);
    std::exit(2);
  }
}

// The code range of find_code_range, as offsets into `data`.
std::pair<std::size_t, std::size_t> code_range(const Bytes& data) {
  const auto head = std::span(data).first(std::min(data.size(), kExecHeadBytes));
  const ExecRange range = find_code_range(detect_exec_kind(head), head, data.size());
  return {static_cast<std::size_t>(range.begin), static_cast<std::size_t>(range.end)};
}

unsigned g_reach_bits = 24;

std::size_t run_variant(Variant variant, std::span<std::uint8_t> chunk, std::uint64_t offset,
                        bool forward) {
  switch (variant) {
    case Variant::kX86:
      return transform_x86_64_code(chunk, offset, forward, kX86Calls | kX86RipRelative,
                                   g_reach_bits);
    case Variant::kX86Calls:
      return transform_x86_64_code(chunk, offset, forward, kX86Calls, g_reach_bits);
    case Variant::kX86CallsJumps:
      return transform_x86_64_code(chunk, offset, forward, kX86Calls | kX86Jumps, g_reach_bits);
    case Variant::kArm64:
      return transform_arm64_branches(chunk, offset, forward, true);
    case Variant::kArm64Bl:
      return transform_arm64_branches(chunk, offset, forward, false);
    case Variant::kNone:
    case Variant::kDetected:
      break;
  }
  return chunk.size();
}

// Runs the variant over [begin, end) of `data` in chunks of `chunk_size`
// (0: one chunk), presenting each unfinished tail again as the contract says.
void run_chunked(Variant variant, Bytes& data, std::size_t begin, std::size_t end,
                 std::size_t chunk_size, bool forward) {
  std::size_t at = begin;
  while (at < end) {
    const std::size_t take =
        chunk_size == 0 ? end - at : std::min(end - at, chunk_size + kExecTransformTail);
    const std::size_t done =
        run_variant(variant, std::span<std::uint8_t>(data.data() + at, take), at, forward);
    if (at + take == end) {
      break;  // the file's last bytes: the tail stays as it is
    }
    at += done;
  }
}

// The share of the sampled 12-byte windows of new's [new_begin, new_end)
// that also occur in old's [old_begin, old_end): a quick measure of how much
// matching the pair offers, with a bitmap of 2^27 bits for old's windows.
double shared_windows(const Bytes& old_data, std::pair<std::size_t, std::size_t> old_range,
                      const Bytes& new_data, std::pair<std::size_t, std::size_t> new_range) {
  constexpr std::size_t kWindow = 12;
  constexpr unsigned kBitmapBits = 27;
  std::vector<std::uint64_t> bitmap(std::size_t{1} << (kBitmapBits - 6));
  const auto hash = [](const std::uint8_t* p) {
    std::uint64_t h = 0xCBF29CE484222325;
    for (std::size_t i = 0; i < kWindow; ++i) {
      h = (h ^ p[i]) * 0x100000001B3;
    }
    return h * 0x9E3779B97F4A7C15;
  };
  // One window in 16, chosen by content, so that both files sample alike.
  const auto sampled = [](std::uint64_t h) { return (h >> 60) == 0; };
  const auto slot = [](std::uint64_t h) {
    return (h >> 20) & ((std::uint64_t{1} << kBitmapBits) - 1);
  };
  for (std::size_t i = old_range.first; i + kWindow <= old_range.second; ++i) {
    const std::uint64_t h = hash(&old_data[i]);
    if (sampled(h)) {
      bitmap[slot(h) >> 6] |= std::uint64_t{1} << (slot(h) & 63);
    }
  }
  std::size_t total = 0;
  std::size_t found = 0;
  for (std::size_t i = new_range.first; i + kWindow <= new_range.second; ++i) {
    const std::uint64_t h = hash(&new_data[i]);
    if (sampled(h)) {
      ++total;
      found += (bitmap[slot(h) >> 6] >> (slot(h) & 63)) & 1;
    }
  }
  return total == 0 ? 0.0 : static_cast<double>(found) / static_cast<double>(total);
}

template <typename Work>
double best_seconds(Work work) {
  double best = 1e30;
  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

Variant parse_variant(const char* name) {
  const std::string text = name;
  if (text == "x86") return Variant::kX86;
  if (text == "x86-call") return Variant::kX86Calls;
  if (text == "x86-e8e9") return Variant::kX86CallsJumps;
  if (text == "arm64") return Variant::kArm64;
  if (text == "arm64-bl") return Variant::kArm64Bl;
  if (text == "none") return Variant::kNone;
  std::fprintf(stderr, "unknown variant %s\n", name);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Variant variant = Variant::kDetected;
  bool code_only = false;
  std::size_t chunk_size = 65536;
  unsigned reach_bits = 0;
  const char* reach_from = nullptr;
  const char* similar_to = nullptr;
  int arg = 1;
  for (; arg < argc && argv[arg][0] == '-' && argv[arg][1] == '-'; ++arg) {
    if (std::strcmp(argv[arg], "--variant") == 0 && arg + 1 < argc) {
      variant = parse_variant(argv[++arg]);
    } else if (std::strcmp(argv[arg], "--code-only") == 0) {
      code_only = true;
    } else if (std::strcmp(argv[arg], "--reach-bits") == 0 && arg + 1 < argc) {
      reach_bits = static_cast<unsigned>(std::strtoul(argv[++arg], nullptr, 10));
    } else if (std::strcmp(argv[arg], "--reach-from") == 0 && arg + 1 < argc) {
      reach_from = argv[++arg];
    } else if (std::strcmp(argv[arg], "--similar-to") == 0 && arg + 1 < argc) {
      similar_to = argv[++arg];
    } else if (std::strcmp(argv[arg], "--chunk") == 0 && arg + 1 < argc) {
      chunk_size = std::strtoull(argv[++arg], nullptr, 10);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[arg]);
      return 2;
    }
  }
  if (argc - arg < 1 || argc - arg > 2) {
    std::fprintf(stderr, "usage: bench_exec_transform [options] FILE [OUT]\n");
    return 2;
  }
  const Bytes original = read_file(argv[arg]);
  const ExecKind kind = detect_exec_kind(original);
  if (variant == Variant::kDetected) {
    const ExecTransform transform = exec_transform_of(kind);
    variant = transform == ExecTransform::kX86_64  ? Variant::kX86
              : transform == ExecTransform::kArm64 ? Variant::kArm64
                                                   : Variant::kNone;
  }
  const std::pair<std::size_t, std::size_t> range =
      code_only ? code_range(original) : std::pair{std::size_t{0}, original.size()};
  const std::size_t begin = range.first;
  const std::size_t end = range.second;
  if (reach_bits == 0) {
    // The reach of the larger code range of this file and the other one.
    std::size_t code_size = end - begin;
    if (reach_from != nullptr) {
      const Bytes other = read_file(reach_from);
      const auto [other_begin, other_end] =
          code_only ? code_range(other) : std::pair{std::size_t{0}, other.size()};
      code_size = std::max(code_size, other_end - other_begin);
    }
    reach_bits = exec_reach_bits(code_size);
  }
  g_reach_bits = reach_bits;
  Bytes data = original;
  const double mb = static_cast<double>(end - begin) / 1e6;
  const double forward = best_seconds([&] {
    data = original;
    run_chunked(variant, data, begin, end, 0, true);
  });
  const Bytes transformed = data;
  std::size_t changed = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    changed += data[i] != original[i];
  }
  const double undo = best_seconds([&] {
    data = transformed;
    run_chunked(variant, data, begin, end, 0, false);
  });
  const bool whole_ok = data == original;
  const double chunked = best_seconds([&] {
    data = transformed;
    run_chunked(variant, data, begin, end, chunk_size, false);
  });
  const bool chunked_ok = data == original;
  // The copy inside each timed run is timed on its own and taken off.
  const double copy = best_seconds([&] { data = transformed; });
  std::printf("%s: kind %d, range [%zu, %zu), reach %u, %zu bytes changed; MB/s: transform %.0f, "
              "undo %.0f, undo in %zu-byte chunks %.0f; round trip %s\n",
              argv[arg], static_cast<int>(kind), begin, end, reach_bits, changed,
              mb / std::max(forward - copy, 1e-9), mb / std::max(undo - copy, 1e-9), chunk_size,
              mb / std::max(chunked - copy, 1e-9), whole_ok && chunked_ok ? "ok" : "FAILED");
  if (argc - arg == 2) {
    write_file(argv[arg + 1], transformed);
  }
  if (similar_to != nullptr) {
    // The transformed pair against the plain one, as the transform's writer
    // may weigh it: the new file is this one, the old file the other.
    const Bytes other = read_file(similar_to);
    const auto other_range =
        code_only ? code_range(other) : std::pair{std::size_t{0}, other.size()};
    const double plain = shared_windows(other, other_range, original, range);
    Bytes other_transformed = other;
    run_chunked(variant, other_transformed, other_range.first, other_range.second, 0, true);
    const double with = shared_windows(other_transformed, other_range, transformed, range);
    std::printf("windows of this file found in %s: plain %.4f, transformed %.4f; "
                "missing ratio %.3f\n",
                similar_to, plain, with, (1 - with) / std::max(1 - plain, 1e-9));
  }
  return whole_ok && chunked_ok ? 0 : 1;
}
