// SPDX-License-Identifier: MIT
// Times the longest-match search and the delta scan on real file pairs and on
// generated ones (random, near-copies, long runs, periodic data).
//
// Usage (options first):
//   bench_scan [--size N] [--generated] [--scan-only] [--only TEXT] [OLD NEW]
//     OLD NEW ...   the given pairs instead of the built-in ones (two library
//                   or tool versions found on this machine, when present, and
//                   the generated pairs)
//     --size N      size of the generated pairs (default 4 MiB)
//     --generated   generated pairs only
//     --families    the twin-copy families (old = A A', new = A') and random
//                   data at 1, 4 and 16 MiB; the scan's seconds per MiB
//     --scan-only   no separate search timing
//     --threads N   threads of the scan (default 1)
//     --sa-cache D  keep suffix arrays in directory D and reuse them
//     --check       with --threads, also the one-thread scan: its time and
//                   whether the triples are identical
//     --segment N, --warmup N
//                   with --threads, this segment length and warm-up in
//                   place of the default layout's
//     --no-aids     with --threads, no pair buckets and no 9-byte filter
//     --only TEXT   only the pairs whose name contains TEXT
//
// For each pair it prints the sizes, the sort time, the search cost, and the
// scan's rate in MB/s of new file with its triple count and diff/extra split
// (triples are only counted). The search cost
// is that of the scan's search called at every position of about 12 500
// evenly spread stretches of 16 consecutive positions, for at most 2 seconds:
// nanoseconds per call, the rate that would give if every byte were searched,
// and the average match length.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <new>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "delta_scan.h"
#include "match_search.h"
#include "parallel_scan.h"
#include "suffix_array.h"
#include "pair_generator.h"

using namespace kovrel;

namespace {

using Clock = std::chrono::steady_clock;

bool g_scan_only = false;
unsigned g_threads = 1;

bool g_check = false;
bool g_aids = true;
std::int32_t g_segment = 0;
std::int32_t g_warmup = -1;

struct ScanCount {
  long long triples = 0;
  long long diff = 0;
  long long extra = 0;
  std::uint64_t hash = 0;
};

bool count_triples(void* context, const ControlTriple* triples,
                   std::size_t n) {
  auto* c = static_cast<ScanCount*>(context);
  for (std::size_t i = 0; i < n; ++i) {
    c->diff += triples[i].diff_len;
    c->extra += triples[i].extra_len;
    for (const std::int32_t v :
         {triples[i].diff_len, triples[i].extra_len, triples[i].old_seek}) {
      c->hash = (c->hash ^ static_cast<std::uint32_t>(v)) * 0x100000001B3ULL;
    }
  }
  c->triples += static_cast<long long>(n);
  return true;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string g_sa_cache;

// The suffix array of `data`, read from the cache directory when it holds one
// for these bytes (named by size and a hash of the content), else sorted and
// stored there.
std::vector<std::int32_t> sort_suffixes(const Bytes& data) {
  std::vector<std::int32_t> sa(data.size() + 1);
  std::string cache_path;
  if (!g_sa_cache.empty()) {
    std::uint64_t h = 0xCBF29CE484222325ULL;
    for (const std::uint8_t b : data) h = (h ^ b) * 0x100000001B3ULL;
    cache_path = g_sa_cache + "/" + std::to_string(data.size()) + "-" +
                 std::to_string(h) + ".sa";
    if (std::FILE* f = std::fopen(cache_path.c_str(), "rb")) {
      const std::size_t got = std::fread(sa.data(), sizeof(std::int32_t),
                                         sa.size(), f);
      std::fclose(f);
      if (got == sa.size()) return sa;
    }
  }
  if (!build_suffix_array(data.data(), static_cast<std::int32_t>(data.size()), sa.data())) {
    throw std::bad_alloc();
  }
  if (!cache_path.empty()) {
    if (std::FILE* f = std::fopen(cache_path.c_str(), "wb")) {
      std::fwrite(sa.data(), sizeof(std::int32_t), sa.size(), f);
      std::fclose(f);
    }
  }
  return sa;
}

struct NamedPair {
  std::string name;
  FilePair pair;
};

Bytes zeros(std::size_t n) { return Bytes(n, 0); }

Bytes periodic(std::size_t n, std::size_t period) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i)
    b[i] = static_cast<std::uint8_t>('a' + i % period);
  return b;
}

std::vector<NamedPair> generated_pairs(std::size_t size) {
  std::vector<NamedPair> pairs;
  for (const PairKind kind : all_pair_kinds()) {
    if (kind == PairKind::kEmptyOld || kind == PairKind::kEmptyNew) continue;
    pairs.push_back(
        {"gen " + pair_kind_name(kind), generate_pair(kind, size, 11)});
  }
  pairs.push_back({"zeros / zeros", {zeros(size), zeros(size)}});
  {
    Bytes old_data = random_bytes(size / 2, 5);
    Bytes new_data = old_data;
    new_data[size / 4] ^= 1;
    old_data.resize(size, 0);
    new_data.resize(size + 1000, 0);
    pairs.push_back({"random + zero tail", {old_data, new_data}});
  }
  for (const std::size_t period : {3u, 16u}) {
    Bytes old_data = periodic(size, period);
    Bytes new_data = old_data;
    for (std::size_t i = 1; i < 8; ++i) new_data[i * size / 8] = 'Z';
    pairs.push_back({"period " + std::to_string(period) + " near-copy",
                     {old_data, new_data}});
  }
  for (const std::size_t period : {2u, 16u, 1000u, 4096u}) {
    Bytes old_data = periodic(size, period);
    for (std::size_t i = 0; i < size; ++i)
      old_data[i] = static_cast<std::uint8_t>(i % period * 7 % 256);
    Bytes new_data(old_data.begin() + static_cast<std::ptrdiff_t>(period / 2),
                   old_data.end());
    pairs.push_back({"xperiod " + std::to_string(period) + " shifted",
                     {old_data, new_data}});
    Bytes tail_old = random_bytes(size / 2, 9);
    tail_old.insert(tail_old.end(), old_data.begin(),
                    old_data.begin() + static_cast<std::ptrdiff_t>(size / 2));
    pairs.push_back(
        {"xperiod " + std::to_string(period) + " tail", {tail_old, old_data}});
  }
  if (size > 65536) {
    // Runs of 64 KiB alternating between two values, shifted by half a run.
    Bytes old_data(size);
    for (std::size_t i = 0; i < size; ++i)
      old_data[i] = static_cast<std::uint8_t>((i >> 16) & 1);
    Bytes new_data(old_data.begin() + 32768, old_data.end());
    pairs.push_back({"64K runs shifted", {old_data, new_data}});
  }
  return pairs;
}

// The inputs that once made the scan quadratic, at 1, 4 and 16 MiB, next to
// random data of the same size.
std::vector<NamedPair> blowup_families() {
  std::vector<NamedPair> pairs;
  for (const std::size_t mb : {1u, 4u, 16u}) {
    const std::size_t size = mb << 20;
    std::string at = " ";
    at += std::to_string(mb);
    at += " MiB";
    pairs.push_back({"random" + at, generate_pair(PairKind::kRandom, size, 1)});
    pairs.push_back({"twin random" + at, twin_copies(random_bytes(size, 2))});
    pairs.push_back(
        {"twin period 9" + at, twin_copies(periodic_bytes(size, 9, 3))});
    pairs.push_back(
        {"twin period 100" + at, twin_copies(periodic_bytes(size, 100, 4))});
  }
  return pairs;
}

void add_file_pair(std::vector<NamedPair>* pairs, const std::string& old_path,
                   const std::string& new_path) {
  FilePair p;
  try {
    p.old_data = read_file_bytes(old_path);
    p.new_data = read_file_bytes(new_path);
  } catch (const std::exception&) {
    return;
  }
  if (p.old_data.empty() && p.new_data.empty()) return;
  auto base = [](const std::string& s) {
    return s.substr(s.find_last_of('/') + 1);
  };
  pairs->push_back({base(old_path) + " -> " + base(new_path), std::move(p)});
}

double mib(std::size_t bytes) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

void bench_pair(const NamedPair& np) {
  const Bytes& old_data = np.pair.old_data;
  const Bytes& new_data = np.pair.new_data;
  const auto old_size = static_cast<std::int32_t>(old_data.size());
  const auto new_size = static_cast<std::int32_t>(new_data.size());

  Clock::time_point t = Clock::now();
  const std::vector<std::int32_t> sa = sort_suffixes(old_data);
  const double sort_s = seconds_since(t);

  // Search: about 12 500 evenly spread stretches of 16 consecutive positions
  // (the sample stops after 2 seconds: long matches make each search long).
  const std::int32_t stride = std::max<std::int32_t>(16, new_size / 12500);
  std::int64_t searches = 0;
  std::int64_t total_len = 0;
  SearchMemo memo{};
  t = Clock::now();
  for (std::int32_t s = 0;
       s < new_size && !g_scan_only && seconds_since(t) < 2.0; s += stride) {
    for (std::int32_t k = s; k < std::min(s + 16, new_size); ++k) {
      std::int32_t pos = 0;
      total_len +=
          find_longest_match_memo(sa.data(), old_data.data(), old_size,
                                  new_data.data(), new_size, k, &memo, &pos);
      ++searches;
    }
  }
  const double search_s = seconds_since(t);

  ScanCount count;
  ParallelScanStats stats{};
  ScanInputs in{old_data.data(), old_size, sa.data(), new_data.data(), new_size};
  t = Clock::now();
  // The search aids, always (delta_scan builds them only where sampled
  // positions say they pay), in the scan's time.
  std::unique_ptr<PairBuckets> buckets;
  MatchFilter filter;
  if (g_threads > 1 && g_aids) {
    buckets = std::make_unique<PairBuckets>();
    build_pair_buckets(old_data.data(), old_size, g_threads, buckets.get());
    in.buckets = buckets.get();
    if (build_match_filter(old_data.data(), old_size, g_threads, &filter)) in.filter = &filter;
  }
  if (g_threads > 1) {
    ParallelScanLayout layout = default_scan_layout(new_size, g_threads);
    if (g_segment > 0) layout.segment = g_segment;
    if (g_warmup >= 0) layout.warmup = g_warmup;
    parallel_delta_scan(in, g_threads, TripleSink{count_triples, &count}, layout,
                        &stats);
  } else {
    delta_scan(old_data.data(), old_size, sa.data(), new_data.data(), new_size,
               1, TripleSink{count_triples, &count});
  }
  const double scan_s = seconds_since(t);
  if (g_threads > 1) {
    std::printf("  %u threads: joined %lld segments, joiner scanned %lld of"
                " %lld triples itself (%lld ending where a segment's did),"
                " speculation recorded %lld\n",
                g_threads, static_cast<long long>(stats.joined_segments),
                static_cast<long long>(stats.own_triples), count.triples,
                static_cast<long long>(stats.cycle_joins),
                static_cast<long long>(stats.recorded_triples));
  }
  if (g_check && g_threads > 1) {
    ScanCount oracle;
    const Clock::time_point t1 = Clock::now();
    delta_scan(old_data.data(), old_size, sa.data(), new_data.data(), new_size,
               1, TripleSink{count_triples, &oracle});
    std::printf("  one thread %.3f s (%.2fx): triples %s\n", seconds_since(t1),
                seconds_since(t1) / scan_s,
                oracle.hash == count.hash && oracle.triples == count.triples
                    ? "identical"
                    : "DIFFER");
  }

  const double per_search_ns =
      searches ? search_s * 1e9 / static_cast<double>(searches) : 0;
  std::printf(
      "%-34s old %8.2f MiB new %8.2f MiB | sort %6.2f s | search %7.0f ns"
      " (%6.1f MB/s, avg len %.0f) | scan %8.2f MB/s %7.3f s %.3f s/MiB, %lld triples,"
      " diff %lld extra %lld\n",
      np.name.c_str(), mib(old_data.size()), mib(new_data.size()), sort_s,
      per_search_ns, per_search_ns > 0 ? 1e3 / per_search_ns : 0.0,
      searches ? static_cast<double>(total_len) / static_cast<double>(searches)
               : 0.0,
      scan_s > 0 ? static_cast<double>(new_size) / scan_s / 1e6 : 0.0, scan_s,
      scan_s / std::max(mib(new_data.size()), 1e-9),
      count.triples, count.diff, count.extra);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t size = 4u << 20;
  bool known_files = true;
  bool families = false;
  std::string only;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
      size = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      g_threads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--sa-cache") == 0 && i + 1 < argc) {
      g_sa_cache = argv[++i];
    } else if (std::strcmp(argv[i], "--segment") == 0 && i + 1 < argc) {
      g_segment = static_cast<std::int32_t>(std::strtol(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--warmup") == 0 && i + 1 < argc) {
      g_warmup = static_cast<std::int32_t>(std::strtol(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--no-aids") == 0) {
      g_aids = false;
    } else if (std::strcmp(argv[i], "--check") == 0) {
      g_check = true;
    } else if (std::strcmp(argv[i], "--scan-only") == 0) {
      g_scan_only = true;
    } else if (std::strcmp(argv[i], "--families") == 0) {
      families = true;
    } else if (std::strcmp(argv[i], "--generated") == 0) {
      known_files = false;
    } else {
      paths.emplace_back(argv[i]);
    }
  }
  std::vector<NamedPair> pairs;
  if (families) {
    pairs = blowup_families();
  } else if (paths.size() >= 2) {
    for (std::size_t i = 0; i + 1 < paths.size(); i += 2)
      add_file_pair(&pairs, paths[i], paths[i + 1]);
  } else {
    const char* const kKnown[][2] = {
        {"/root/.rustup/toolchains/stable-x86_64-unknown-linux-gnu/bin/rustdoc",
         "/root/.rustup/toolchains/nightly-x86_64-unknown-linux-gnu/bin/"
         "rustdoc"},
        {"/root/.pyenv/versions/3.10.13/lib/libpython3.10.so.1.0",
         "/root/.pyenv/versions/3.11.7/lib/libpython3.11.so.1.0"},
    };
    if (known_files) {
      for (const auto& k : kKnown) add_file_pair(&pairs, k[0], k[1]);
    }
    for (auto& g : generated_pairs(size)) pairs.push_back(std::move(g));
  }
  for (const NamedPair& np : pairs) {
    if (np.name.find(only) != std::string::npos) bench_pair(np);
  }
  return 0;
}
