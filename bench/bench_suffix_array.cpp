// SPDX-License-Identifier: MIT
// Times the library sort (build_suffix_array) against the prefix-doubling
// sort it replaced, and the parallel doubling sort on every core, on real
// files and generated repetitive inputs, and prints the throughput of each,
// the library's speed-up and its peak memory.
// Usage: bench_suffix_array [--generated] [FILE...]; without files the old
// files of the corpus (directory $CORPUS, else /work/corpus) and a built-in
// list of files on this system are used, missing ones skipped, and then the
// generated inputs; --generated adds these to given files too. Each input
// runs in a child process of its own, so the peak resident size reported
// (ru_maxrss) belongs to that input alone.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "suffix_array.h"
#include "doubling_suffix_array.h"
#include "parallel_suffix_sort.h"
#include "pair_generator.h"

using namespace kovrel;

namespace {

const char* const kCorpusPairs[] = {"esbuild-bin", "biome-bin", "bun-bin"};

const char* const kDefaultFiles[] = {
    "/usr/include/llvm-14/llvm/IR/IntrinsicImpl.inc",
    "/usr/lib/x86_64-linux-gnu/libstdc++.so.6",
    "/usr/share/doc/nodejs/api/all.html",
    "/usr/bin/cmake",
    "/usr/lib/gcc/x86_64-linux-gnu/12/cc1plus",
    "/usr/lib/llvm-14/lib/libclang-cpp.so.14",
    "/usr/bin/node",
};

struct Input {
  std::string name;
  std::function<Bytes()> make;
};

// Sorted output is checked in linear time: rank inverts sa, and neighbours
// are ordered by first byte, then by the rank of the suffix one byte on.
bool is_suffix_array(const Bytes& data, const std::int32_t* sa,
                     const std::int32_t* rank) {
  const std::size_t n = data.size();
  if (sa[0] != static_cast<std::int32_t>(n)) return false;
  for (std::size_t p = 0; p <= n; ++p) {
    const std::int32_t r = rank[p];
    if (r < 0 || static_cast<std::size_t>(r) > n ||
        sa[r] != static_cast<std::int32_t>(p)) {
      return false;
    }
  }
  for (std::size_t k = 1; k < n; ++k) {
    const auto a = static_cast<std::size_t>(sa[k]);
    const auto b = static_cast<std::size_t>(sa[k + 1]);
    if (data[a] > data[b] ||
        (data[a] == data[b] && rank[a + 1] > rank[b + 1])) {
      return false;
    }
  }
  return true;
}

// Runs in the child: builds the input, sorts it both ways, prints one line.
// The library sort runs first, so the peak it reports is its own.
int measure(const Input& input) {
  const Bytes data = input.make();
  if (data.size() > static_cast<std::size_t>(kMaxFileSize)) {
    std::printf("too large: %s\n", input.name.c_str());
    return 1;
  }
  const std::size_t entries = data.size() + 1;
  const auto n = static_cast<std::int32_t>(data.size());
  const auto sa = std::make_unique_for_overwrite<std::int32_t[]>(entries);
  auto begin = std::chrono::steady_clock::now();
  if (!build_suffix_array(data.data(), n, sa.get())) return 1;
  const std::chrono::duration<double> library = std::chrono::steady_clock::now() - begin;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);

  // The parallel sort on every core, with no limits (the tool gives it a
  // memory and a work limit and uses it only on files of 4 to 16 MiB).
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  const auto parallel_sa = std::make_unique_for_overwrite<std::int32_t[]>(entries);
  begin = std::chrono::steady_clock::now();
  const bool parallel_done = parallel_suffix_sort(data.data(), n, parallel_sa.get(), threads);
  const std::chrono::duration<double> parallel = std::chrono::steady_clock::now() - begin;
  const bool parallel_ok =
      parallel_done && std::equal(sa.get(), sa.get() + entries, parallel_sa.get());

  const auto oracle = std::make_unique_for_overwrite<std::int32_t[]>(entries);
  const auto rank = std::make_unique_for_overwrite<std::int32_t[]>(entries);
  begin = std::chrono::steady_clock::now();
  doubling_suffix_array(data.data(), n, oracle.get(), rank.get());
  const std::chrono::duration<double> doubling = std::chrono::steady_clock::now() - begin;
  const bool ok = is_suffix_array(data, oracle.get(), rank.get()) &&
                  std::equal(sa.get(), sa.get() + entries, oracle.get()) && parallel_ok;

  const double mb = static_cast<double>(data.size()) / 1e6;
  const double peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  std::printf(
      "%9.2f MB  library %8.4g MB/s  doubling %8.4g MB/s  x%6.1f  peak %7.1f MiB  "
      "parallel %8.4g MB/s on %u threads  %-5s %s\n",
      mb, mb / library.count(), mb / doubling.count(), doubling.count() / library.count(),
      peak_mib, mb / parallel.count(), threads, ok ? "ok" : "WRONG", input.name.c_str());
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Input> inputs;
  std::vector<std::string> paths;
  bool generated = true;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) != "--generated") paths.emplace_back(argv[i]);
  }
  if (!paths.empty()) {
    generated = std::find(argv + 1, argv + argc, std::string("--generated")) !=
                argv + argc;
  } else {
    const char* corpus = std::getenv("CORPUS");
    const std::string root = corpus != nullptr && *corpus != 0 ? corpus : "/work/corpus";
    std::vector<std::string> defaults;
    for (const char* pair : kCorpusPairs) defaults.push_back(root + "/" + pair + "/old");
    defaults.insert(defaults.end(), std::begin(kDefaultFiles), std::end(kDefaultFiles));
    for (const auto& path : defaults) {
      if (std::filesystem::is_regular_file(path)) paths.push_back(path);
    }
  }
  for (const auto& path : paths) {
    inputs.push_back({path, [path] { return read_file_bytes(path); }});
  }
  if (generated) {
    constexpr std::size_t kMiB = 1 << 20;
    inputs.push_back(
        {"generated random 32 MiB", [] { return random_bytes(32 * kMiB, 1); }});
    inputs.push_back(
        {"generated one byte 16 MiB", [] { return Bytes(16 * kMiB, 0); }});
    inputs.push_back({"generated runs up to 4096, 32 MiB",
                      [] { return random_runs(32 * kMiB, 4096, 4, 2); }});
    inputs.push_back({"generated period 7, 16 MiB",
                      [] { return periodic_bytes(16 * kMiB, 7, 3); }});
    inputs.push_back({"generated period 1000, 16 MiB",
                      [] { return periodic_bytes(16 * kMiB, 1000, 4); }});
    inputs.push_back({"generated a x 2^19, newline, a x (2^19 - 1)", [] {
                        Bytes b(kMiB / 2, 'a');
                        b.push_back('\n');
                        b.insert(b.end(), kMiB / 2 - 1, 'a');
                        return b;
                      }});
    inputs.push_back({"generated firmware-like (code, 0xFF, random block, 0xFF), 4 MiB", [] {
                        Bytes b = random_runs(kMiB, 64, 3, 6);
                        b.resize(2 * kMiB, 0xFF);
                        const Bytes block = random_bytes(64 * 1024, 7);
                        b.insert(b.end(), block.begin(), block.end());
                        b.resize(4 * kMiB, 0xFF);
                        return b;
                      }});
    inputs.push_back({"generated random doubled, 32 MiB", [] {
                        Bytes b = random_bytes(16 * kMiB, 5);
                        b.insert(b.end(), b.begin(), b.end());
                        return b;
                      }});
  }

  int failures = 0;
  for (const auto& input : inputs) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) {
      std::perror("fork");
      return 1;
    }
    if (child == 0) {
      int status = 1;
      try {
        status = measure(input);
      } catch (const std::exception& e) {
        std::printf("%s: %s\n", input.name.c_str(), e.what());
      }
      std::fflush(stdout);
      _exit(status);
    }
    int status = 0;
    if (waitpid(child, &status, 0) < 0 || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
