// SPDX-License-Identifier: MIT
// Times the applier's bzip2 block decoder against libbz2 on the blocks of
// real patches, one block at a time on one thread.
//
// Usage: bench_block_decoder PATCH...
//
// For each of a patch's three streams it prints the blocks, the decoded
// megabytes, and for each decoder the best of three passes over all blocks:
// milliseconds and MB/s of decoded bytes, then the ratio. Our decoder is
// timed in its two stages: reading a block into its symbols, expanding them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "block_split.h"
#include "bzip2_block_tools.h"
#include "bzip2_block_decoder.h"
#include "bzip2_streams.h"
#include "pair_generator.h"
#include "patch_format.h"

using namespace kovrel;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void bench_stream(const char* name, const Bytes& stream) {
  const auto blocks = candidate_blocks(stream.data(), stream.size());
  if (blocks.empty() || stream.size() < 4) return;
  const int level = stream[3] - '0';
  std::vector<std::uint32_t> table(bzip2_block_table_entries(level));
  std::vector<std::uint8_t> symbols(bzip2_block_symbol_bytes(level));
  Bytes out(1 << 18);
  double best_read = 1e9, best_expand = 1e9, best_lib = 1e9;
  std::size_t total = 0;
  for (int pass = 0; pass < 3; ++pass) {
    double read = 0, expand = 0;
    total = 0;
    for (const auto& [from, to] : blocks) {
      Bzip2Block block;
      auto t0 = std::chrono::steady_clock::now();
      if (!start_bzip2_block(&block, stream, from, to, level, table, symbols)) {
        std::printf("%s: block at bit %llu refused\n", name, static_cast<unsigned long long>(from));
        return;
      }
      read += seconds_since(t0);
      t0 = std::chrono::steady_clock::now();
      std::size_t produced = 0;
      BlockOutput r;
      do {
        r = bzip2_block_output(&block, out.data(), out.size(), &produced);
        total += produced;
      } while (r == BlockOutput::kMore);
      expand += seconds_since(t0);
      if (r != BlockOutput::kDone) std::printf("%s: block refused at its end\n", name);
    }
    best_read = std::min(best_read, read);
    best_expand = std::min(best_expand, expand);
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& [from, to] : blocks) {
      Bytes wrapped(wrapped_size(from, to));
      wrap_block(stream.data(), from, to, static_cast<char>('0' + level), wrapped.data());
      decode_stream(wrapped.data(), wrapped.size());
    }
    best_lib = std::min(best_lib, seconds_since(t0));
  }
  const double mb = static_cast<double>(total) / 1e6;
  const double ours = best_read + best_expand;
  std::printf("%-8s %3zu blocks %8.2f MB | ours %7.2f ms (read %.2f + expand %.2f) %7.1f MB/s |"
              " libbz2 %7.2f ms %7.1f MB/s | %.2fx\n",
              name, blocks.size(), mb, ours * 1e3, best_read * 1e3, best_expand * 1e3, mb / ours,
              best_lib * 1e3, mb / best_lib, best_lib / ours);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const Bytes patch = read_file_bytes(argv[i]);
    if (patch.size() < kHeaderSize) continue;
    const PatchHeader h = decode_header(patch.data());
    std::printf("%s\n", argv[i]);
    const std::size_t c = static_cast<std::size_t>(h.control_stream_size);
    const std::size_t d = static_cast<std::size_t>(h.diff_stream_size);
    if (c + d > patch.size() - kHeaderSize) continue;
    const auto at = [&](std::size_t off) { return patch.begin() + static_cast<std::ptrdiff_t>(off); };
    bench_stream("control", Bytes(at(kHeaderSize), at(kHeaderSize + c)));
    bench_stream("diff", Bytes(at(kHeaderSize + c), at(kHeaderSize + c + d)));
    bench_stream("extra", Bytes(at(kHeaderSize + c + d), patch.end()));
  }
  return 0;
}
