// SPDX-License-Identifier: MIT
// Times the engine's suffix sort (build_suffix_array's copy of
// libdivsufsort) at 1, 2, 4 and every core's threads against the system
// libdivsufsort on one thread, on real files and generated repetitive inputs; prints the throughput of
// each and the peak memory beyond the 5 bytes per input byte of the text and
// the array, and checks that every result equals the library's.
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

#include <divsufsort.h>

#include "count_list.h"
#include "pair_generator.h"
#include "suffix_array.h"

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

// The thread counts to time (--threads=A,B,...), else 1, 2, 4 and all.
std::vector<unsigned> thread_counts;

double seconds_since(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// Runs in the child: builds the input, sorts it every way, prints one line.
// The engine's sort runs first, so the peak it reports is its own.
int measure(const Input& input) {
  const Bytes data = input.make();
  if (data.size() > static_cast<std::size_t>(kMaxFileSize)) {
    std::printf("too large: %s\n", input.name.c_str());
    return 1;
  }
  const std::size_t entries = data.size() + 1;
  const auto n = static_cast<std::int32_t>(data.size());
  const double mb = static_cast<double>(data.size()) / 1e6;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const auto sa = std::make_unique_for_overwrite<std::int32_t[]>(entries);
  // The engine's copy of libdivsufsort, timed with a monitor that never
  // stops it (the tool always gives it one).
  std::vector<unsigned> counts = thread_counts;
  if (counts.empty()) {
    counts = {1, 2, 4};
    if (cores > 4) counts.push_back(cores);
  }
  std::vector<double> rates;
  // Thread counts are compared by a digest, so that no second array adds to
  // the peak; the last result is compared with the library's in full.
  std::uint64_t first = 0;
  bool same = true;
  for (const unsigned threads : counts) {
    const SortMonitor monitor{[](void*, std::uint64_t) { return true; }, nullptr};
    const auto begin = std::chrono::steady_clock::now();
    if (!divsufsort_suffix_array(data.data(), n, sa.get(), threads, &monitor)) return 1;
    rates.push_back(mb / seconds_since(begin));
    std::uint64_t digest = 1469598103934665603u;
    for (std::size_t k = 0; k < entries; ++k) {
      digest = (digest ^ static_cast<std::uint32_t>(sa[k])) * 1099511628211u;
    }
    if (threads == counts.front()) first = digest;
    same = same && digest == first;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  const double beyond_mib = peak_mib - 5.0 * static_cast<double>(entries) / (1 << 20);

  const auto oracle = std::make_unique_for_overwrite<std::int32_t[]>(entries);
  oracle[0] = n;
  auto begin = std::chrono::steady_clock::now();
  if (n > 0 && divsufsort(data.data(), oracle.get() + 1, n) != 0) return 1;
  const double library = mb / seconds_since(begin);
  same = same && std::equal(sa.get(), sa.get() + entries, oracle.get());

  std::printf("%9.2f MB  system %7.3g MB/s  engine", mb, library);
  for (std::size_t k = 0; k < counts.size(); ++k) {
    std::printf("  %uT %7.3g (x%4.2f)", counts[k], rates[k], rates[k] / library);
  }
  std::printf("  peak %7.1f MiB (+%6.1f)  %-5s %s\n", peak_mib, beyond_mib, same ? "ok" : "WRONG",
              input.name.c_str());
  return same ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Input> inputs;
  std::vector<std::string> paths;
  bool generated = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--threads=", 0) == 0) {
      append_count_list(arg.substr(10), thread_counts);
    } else if (arg != "--generated") {
      paths.push_back(arg);
    }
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
