// SPDX-License-Identifier: MIT
// Where threads start to pay: creation and application of prefixes of a
// corpus pair, timed with one thread and with every core, through the
// library's calls. Prints the median time of each and their ratio per size.
//
//   bench_small_inputs OLD NEW [THREADS [MAX_BYTES]]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "kovrel.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A path that cannot be opened gives an empty vector, not an error. main then finds no size to
// time and prints only the table's heading.
Bytes load(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// `opaque` must point to a live Bytes. Each chunk goes on the end, so the vector holds the output
// in the order it was handed over.
int append(void* opaque, const void* buf, std::size_t len) {
  auto* out = static_cast<Bytes*>(opaque);
  const auto* b = static_cast<const std::uint8_t*>(buf);
  out->insert(out->end(), b, b + len);
  return 0;
}

int discard(void*, const void*, std::size_t) { return 0; }

template <typename Call>
double median_ms(Call call) {
  std::vector<double> runs;
  const auto begin = std::chrono::steady_clock::now();
  // At least seven runs, however slow the call, then more until a second has passed or 200 are
  // done. A 300 ms call runs 7 times, a 10 ms call about 100 times, and a 1 ms call stops at 200.
  while (runs.size() < 7 ||
         (runs.size() < 200 && std::chrono::steady_clock::now() - begin < std::chrono::seconds(1))) {
    const auto t0 = std::chrono::steady_clock::now();
    call();
    runs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(runs.begin(), runs.end());
  // With an even count this is the upper of the two middle runs: index 100 of 200, index 3 of 7.
  return runs[runs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OLD NEW [THREADS]\n", argv[0]);
    return 2;
  }
  const Bytes old_all = load(argv[1]);
  const Bytes new_all = load(argv[2]);
  const unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 0;
  const std::size_t max_size = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : SIZE_MAX;
  kovrel_options* one = kovrel_options_create();
  kovrel_options* many = kovrel_options_create();
  kovrel_options_set_threads(one, 1);
  kovrel_options_set_threads(many, threads);
  std::printf("%10s %10s %12s %12s %7s %12s %12s %7s\n", "bytes", "patch", "create 1",
              "create N", "N/1", "apply 1", "apply N", "N/1");
  // Sizes double while both files can fill the prefix. With a shorter file of 20000 bytes and no
  // maximum, the rows are 4096, 8192 and 16384.
  for (std::size_t size = 4096; size <= std::min({old_all.size(), new_all.size(), max_size}); size *= 2) {
    const Bytes o(old_all.begin(), old_all.begin() + static_cast<std::ptrdiff_t>(size));
    const Bytes n(new_all.begin(), new_all.begin() + static_cast<std::ptrdiff_t>(size));
    Bytes patch;
    // This creation is not timed. It keeps the patch that both apply timings read, so they work on
    // the same bytes, while the timed calls use discard and leave the vector's growth out of the
    // figures.
    kovrel_create(o.data(), o.size(), n.data(), n.size(), append, &patch, one);
    auto create = [&](const kovrel_options* opt) {
      return median_ms([&] { kovrel_create(o.data(), o.size(), n.data(), n.size(), discard, nullptr, opt); });
    };
    auto apply = [&](const kovrel_options* opt) {
      return median_ms([&] {
        kovrel_apply_buffers(o.data(), o.size(), patch.data(), patch.size(), discard, nullptr, opt);
      });
    };
    const double c1 = create(one), cn = create(many), a1 = apply(one), an = apply(many);
    // A ratio below 1 means the threads pay: 2 ms with one thread and 1 ms with N prints 0.50.
    std::printf("%10zu %10zu %12.3f %12.3f %7.2f %12.3f %12.3f %7.2f\n", size, patch.size(), c1,
                cn, cn / c1, a1, an, an / a1);
    std::fflush(stdout);
  }
  kovrel_options_free(one);
  kovrel_options_free(many);
  return 0;
}
