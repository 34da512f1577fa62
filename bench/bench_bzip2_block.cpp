// SPDX-License-Identifier: MIT
// Times one bzip2 block compressed by libbz2 against our block compressor,
// block by block, and checks that both write the same bytes.
// Usage: bench_bzip2_block [--own] FILE...; a kovrel patch stands for its three
// decompressed streams, any other file for its bytes. Each is cut into
// level-9 blocks as the stream writer cuts them; for each block the best of
// three runs of each compressor is printed, in milliseconds, with the ratio.
// --own times our compressor alone (for profiling it).
#include <bzlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bzip2_block_encoder.h"
#include "bzip2_streams.h"
#include "pair_generator.h"
#include "patch_format.h"

using namespace kovrel;

namespace {

constexpr std::size_t kBlockLimit = 900000 - 19;

struct Block {
  Bytes input;  // the block's input
  Bytes runs;   // its first-stage form
};

// Cuts `data` into level-9 blocks: a block ends once its first-stage form
// reaches the limit, before the next run (near enough to the writer's cuts
// for timing).
std::vector<Block> cut_blocks(const Bytes& data) {
  std::vector<Block> blocks;
  std::size_t start = 0;
  std::size_t stage_bytes = 0;
  for (std::size_t i = 0; i <= data.size();) {
    if (i == data.size() || stage_bytes >= kBlockLimit) {
      if (i > start) {
        Bytes input(data.begin() + static_cast<std::ptrdiff_t>(start),
                    data.begin() + static_cast<std::ptrdiff_t>(i));
        Bytes runs = first_stage(input);
        blocks.push_back({std::move(input), std::move(runs)});
      }
      if (i == data.size()) break;
      start = i;
      stage_bytes = 0;
    }
    std::size_t j = i + 1;
    while (j < data.size() && j - i < 255 && data[j] == data[i]) ++j;
    stage_bytes += j - i < 4 ? j - i : 5;
    i = j;
  }
  return blocks;
}

template <typename F>
double best_ms(F&& f) {
  double best = 1e30;
  for (int k = 0; k < 3; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

bool g_own_only = false;

void bench_stream(const std::string& name, const Bytes& data) {
  const std::vector<Block> blocks = cut_blocks(data);
  double total_lib = 0;
  double total_own = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    Bytes lib;
    const double lib_ms = g_own_only ? 0 : best_ms([&] { lib = compress_stream(b.input, 9); });
    Bytes own;
    BzBlockResult result = BzBlockResult::kOk;
    const double own_ms = best_ms([&] { result = encode_bz_block(b.runs, 9, &own); });
    const char* verdict = result == BzBlockResult::kTiedRotations ? "tied"
                          : result != BzBlockResult::kOk          ? "FAILED"
                          : g_own_only || own == lib              ? "same"
                                                                  : "DIFFERENT";
    std::printf("%-28s block %3zu  %7zu B  libbz2 %8.2f ms  own %8.2f ms  %5.2fx  %s\n",
                name.c_str(), i, b.runs.size(), lib_ms, own_ms, lib_ms / own_ms, verdict);
    total_lib += lib_ms;
    total_own += own_ms;
  }
  if (blocks.size() > 1) {
    std::printf("%-28s all %zu blocks: libbz2 %8.2f ms  own %8.2f ms  %5.2fx\n", name.c_str(),
                blocks.size(), total_lib, total_own, total_lib / total_own);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_bzip2_block FILE...\n");
    return 2;
  }
  for (int a = 1; a < argc; ++a) {
    const std::string path = argv[a];
    if (path == "--own") {
      g_own_only = true;
      continue;
    }
    const Bytes file = read_file_bytes(path);
    const std::string base = path.substr(path.find_last_of('/') + 1);
    if (file.size() >= kHeaderSize && has_patch_magic(file.data())) {
      const PatchHeader h = decode_header(file.data());
      const auto control = static_cast<std::size_t>(h.control_stream_size);
      const auto diff = static_cast<std::size_t>(h.diff_stream_size);
      const std::size_t at[3] = {kHeaderSize, kHeaderSize + control, kHeaderSize + control + diff};
      const char* names[3] = {"control", "diff", "extra"};
      for (int s = 0; s < 3; ++s) {
        const Bytes stream(file.begin() + static_cast<std::ptrdiff_t>(at[s]), file.end());
        bench_stream(base + " " + names[s], decompress_stream(stream));
      }
    } else {
      bench_stream(base, file);
    }
  }
  return 0;
}
