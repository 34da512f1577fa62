// SPDX-License-Identifier: MIT
// Where the smallest-patch mode's bytes go: for each candidate that it
// weighs, the triple count, the three compressed stream sizes and the time.
//
// Usage: bench_best [--threads N] [--profiles M:A:L,...] OLD NEW [OLD NEW ...]
//   --threads N   threads of the scans and compressors (default: all cores)
//   --profiles    take margin, agree weight and length weight of each
//                 segmented scan (default: the mode's)
// Prints one line per candidate: the plain scan, each profile (with the sum of
// its segments measured on their own), their per-segment mixture, and the
// whole new file as extra bytes. The scan time of the profiles is shown once,
// on the mixture's line, with their measurement.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "best_patch.h"
#include "best_scan.h"
#include "delta_scan.h"
#include "pair_generator.h"
#include "suffix_array.h"

using namespace kovrel;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

bool collect(void* context, const ControlTriple* triples, std::size_t count) {
  auto* out = static_cast<std::vector<ControlTriple>*>(context);
  out->insert(out->end(), triples, triples + count);
  return true;
}

void report(const char* name, const ScanInputs& in, const std::vector<ControlTriple>& triples,
            double scan_seconds, unsigned threads) {
  std::vector<std::uint8_t> streams[3];
  const auto t = Clock::now();
  if (compress_triples(in, triples, threads > 1 ? threads : 0, streams) != KOVREL_OK) {
    long long np = 0, op = 0;
    for (const auto& tr : triples) {
      if (op < 0 || tr.diff_len > in.old_size - op || tr.diff_len < 0 || tr.extra_len < 0) { std::printf("bad at new %lld old %lld: %lld %lld %lld\n", np, op, static_cast<long long>(tr.diff_len), static_cast<long long>(tr.extra_len), static_cast<long long>(tr.old_seek)); break; }
      np += tr.diff_len + tr.extra_len; op += tr.diff_len + tr.old_seek;
    }
    std::printf("  %-10s compression failed (new %lld of %lld)\n", name, np, static_cast<long long>(in.new_size));
    return;
  }
  const std::size_t total = 32 + streams[0].size() + streams[1].size() + streams[2].size();
  std::printf("  %-10s triples %8zu  control %8zu  diff %8zu  extra %8zu  total %9zu  "
              "scan %6.2f s  compress %6.2f s\n",
              name, triples.size(), streams[0].size(), streams[1].size(), streams[2].size(),
              total, scan_seconds, seconds_since(t));
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = std::thread::hardware_concurrency();
  std::vector<ScanProfile> profiles = kBestProfiles;
  int arg = 1;
  for (; arg < argc && std::strncmp(argv[arg], "--", 2) == 0; arg += 2) {
    if (arg + 1 >= argc) break;
    if (std::strcmp(argv[arg], "--threads") == 0) {
      threads = static_cast<unsigned>(std::atoi(argv[arg + 1]));
    } else if (std::strcmp(argv[arg], "--profiles") == 0) {
      profiles.clear();
      for (const char* p = argv[arg + 1]; *p != '\0';) {
        char* end = nullptr;
        ScanProfile profile{};
        profile.take_margin = static_cast<std::int32_t>(std::strtol(p, &end, 10));
        profile.agree_weight = static_cast<std::int32_t>(std::strtol(end + 1, &end, 10));
        profile.length_weight = static_cast<std::int32_t>(std::strtol(end + 1, &end, 10));
        profiles.push_back(profile);
        p = *end == ',' ? end + 1 : end;
      }
    } else {
      break;
    }
  }
  if (argc - arg < 2 || (argc - arg) % 2 != 0) {
    std::fprintf(stderr, "usage: bench_best [--threads N] [--profiles M:A:L,...] OLD NEW ...\n");
    return 2;
  }
  for (; arg + 1 < argc; arg += 2) {
    const Bytes old_data = read_file_bytes(argv[arg]);
    const Bytes new_data = read_file_bytes(argv[arg + 1]);
    std::vector<std::int32_t> sa(old_data.size() + 1);
    const auto old_size = static_cast<std::int32_t>(old_data.size());
    auto t = Clock::now();
    build_suffix_array(old_data.data(), old_size, sa.data(), threads);
    std::printf("%s (sort %.2f s)\n", argv[arg + 1], seconds_since(t));
    const ScanInputs in{old_data.data(), old_size, sa.data(), new_data.data(),
                        static_cast<std::int32_t>(new_data.size())};

    std::vector<ControlTriple> plain;
    t = Clock::now();
    delta_scan(in.old_data, in.old_size, in.sa, in.new_data, in.new_size, threads,
               TripleSink{collect, &plain});
    report("plain", in, plain, seconds_since(t), threads);
    ProfileScans scans;
    t = Clock::now();
    if (!scan_with_profiles(in, profiles, threads, &scans)) {
      std::printf("  the scans failed\n");
      continue;
    }
    const double scan_seconds = seconds_since(t);
    for (std::size_t m = 0; m < profiles.size(); ++m) {
      const ScanProfile& pr = profiles[m];
      const std::string name = std::to_string(pr.take_margin) + ":" +
                               std::to_string(pr.agree_weight) + ":" +
                               std::to_string(pr.length_weight);
      report(name.c_str(), in, scans.triples[m], 0.0, threads);
      std::printf("  %-10s measured by segment: %zu\n", "", scans.estimate[m]);
    }
    report("mixed", in, scans.mixed, scan_seconds, threads);
    std::printf("  %-10s measured by segment: %zu\n", "", scans.mixed_estimate);
    report("whole", in, {ControlTriple{0, in.new_size, 0}}, 0.0, threads);
  }
  return 0;
}
