// SPDX-License-Identifier: MIT
// The library's calls when memory or threads run out, and how many threads
// they start. Every allocation of a call is failed in turn, one per run, in a
// forked child (a replaced operator new); every thread start is refused in
// turn (the threads helper's test hook). Each run must return a status or
// the right bytes, never abort, and leave no thread behind. The same hook
// counts the threads a call starts: never more than the cores allow, and
// none for an input too small to gain from them.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "kovrel.h"
#include "match_filter.h"
#include "match_search.h"

namespace {

// Allocation failure: while armed, the allocation numbered fail_at fails.
std::atomic<bool> g_armed{false};
std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_fail_at{0};
std::atomic<bool> g_failed{false};

bool fail_this_allocation() {
  if (!g_armed.load(std::memory_order_relaxed)) return false;
  if (g_allocations.fetch_add(1) + 1 != g_fail_at.load()) return false;
  g_failed.store(true);
  return true;
}

// Thread starts: counted always; refused from the refuse_from-th on, or only
// the refuse_only-th (0: none).
std::atomic<unsigned> g_starts{0};
std::atomic<unsigned> g_refuse_from{0};
std::atomic<unsigned> g_refuse_only{0};

void* allocate(std::size_t n) { return std::malloc(n == 0 ? 1 : n); }

void* allocate_aligned(std::size_t n, std::align_val_t align) {
  const auto a = static_cast<std::size_t>(align);
  return std::aligned_alloc(a, (n + a - 1) / a * a);
}

}  // namespace

// The threads helper's hook (declared weak in the library, defined only here).
namespace kovrel {
bool refuse_thread_start();
bool refuse_thread_start() {
  const unsigned n = g_starts.fetch_add(1) + 1;
  const unsigned from = g_refuse_from.load();
  return (from != 0 && n >= from) || n == g_refuse_only.load();
}
}  // namespace kovrel

// The replacements take from malloc and give back to free, which GCC cannot
// see across the replaced operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  void* p = fail_this_allocation() ? nullptr : allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return fail_this_allocation() ? nullptr : allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return fail_this_allocation() ? nullptr : allocate(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
  void* p = fail_this_allocation() ? nullptr : allocate_aligned(n, a);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using Bytes = std::vector<std::uint8_t>;

// Text-like old bytes, and new bytes with edits, a cut and fresh bytes, so
// that all three streams carry data.
struct Pair {
  Bytes old_data;
  Bytes new_data;
};

Pair make_pair(std::size_t size) {
  std::mt19937 rng(11);
  Pair p;
  const char* words[] = {"delta ", "patch ", "block ", "stream ", "kovrel ", "\n", "0x1f, "};
  while (p.old_data.size() < size) {
    const char* w = words[rng() % 7];
    p.old_data.insert(p.old_data.end(), w, w + std::strlen(w));
  }
  p.old_data.resize(size);
  p.new_data = p.old_data;
  for (std::size_t i = 0; i < p.new_data.size(); i += 997) p.new_data[i] ^= 0x5a;
  Bytes fresh(size / 16);
  for (auto& b : fresh) b = static_cast<std::uint8_t>(rng());
  p.new_data.insert(p.new_data.begin() + static_cast<std::ptrdiff_t>(size / 2), fresh.begin(),
                    fresh.end());
  p.new_data.erase(p.new_data.begin() + static_cast<std::ptrdiff_t>(size / 5),
                   p.new_data.begin() + static_cast<std::ptrdiff_t>(size / 5 + size / 20));
  return p;
}

// Output into room made before the call, so that the callback allocates
// nothing of its own.
struct FixedSink {
  Bytes room;
  std::size_t used = 0;
};

int fixed_write(void* opaque, const void* buf, std::size_t len) {
  auto* s = static_cast<FixedSink*>(opaque);
  if (len > s->room.size() - s->used) return 1;
  std::memcpy(s->room.data() + s->used, buf, len);
  s->used += len;
  return 0;
}

int append_write(void* opaque, const void* buf, std::size_t len) {
  auto* out = static_cast<Bytes*>(opaque);
  const auto* b = static_cast<const std::uint8_t*>(buf);
  out->insert(out->end(), b, b + len);
  return 0;
}

unsigned threads_of_process() {
  unsigned n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (const dirent* e = readdir(dir)) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

enum class Call { kCreate, kApply };

struct Case {
  Call call;
  unsigned threads;
  std::size_t size;
  bool checksums = false;  // the patch carries the checksum trailer
  bool best = false;       // created with KOVREL_EFFORT_BEST
  bool format2 = false;    // the patch is of format 2
  bool exec = false;       // both files are x86-64 ELF files: format 2 transforms them
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << (c.call == Call::kCreate ? "create" : "apply") << ", " << c.threads << " threads, "
      << c.size << " bytes" << (c.checksums ? ", checksums" : "") << (c.best ? ", best" : "")
      << (c.format2 ? ", format 2" : "") << (c.exec ? ", executables" : "");
}

std::string case_name(const testing::TestParamInfo<Case>& info) {
  return std::string(info.param.call == Call::kCreate ? "Create" : "Apply") +
         std::to_string(info.param.threads) + "Threads" + std::to_string(info.param.size / 1024) +
         "KiB" + (info.param.checksums ? "Checksums" : "") + (info.param.best ? "Best" : "") +
         (info.param.format2 ? "Format2" : "") + (info.param.exec ? "Exec" : "");
}

// Options for `c` on `threads` threads.
kovrel_options* case_options(const Case& c, unsigned threads) {
  kovrel_options* options = kovrel_options_create();
  if (options == nullptr) return nullptr;
  kovrel_options_set_threads(options, threads);
  kovrel_options_set_checksums(options, c.checksums ? 1 : 0);
  if (c.best) kovrel_options_set_effort(options, KOVREL_EFFORT_BEST);
  if (c.format2) kovrel_options_set_format(options, KOVREL_FORMAT_2);
  return options;
}

// One call of the case with the given options into `sink`.
int run_call(const Case& c, const Pair& pair, const Bytes& patch, FixedSink* sink,
             const kovrel_options* options) {
  if (c.call == Call::kCreate) {
    return kovrel_create(pair.old_data.data(), pair.old_data.size(), pair.new_data.data(),
                         pair.new_data.size(), fixed_write, sink, options);
  }
  return kovrel_apply_buffers(pair.old_data.data(), pair.old_data.size(), patch.data(),
                              patch.size(), fixed_write, sink, options);
}

// What a child run found, as its exit status.
enum RunResult : int {
  kSound = 0,          // a failure was met and answered, or the call succeeded anyway
  kNothingFailed = 10,  // the call made fewer allocations than fail_at: the sweep is over
  kBadStatus = 11,
  kThreadLeft = 12,
  kWrongBytes = 13,
  kEscaped = 14,  // an exception left the call
};

class ExhaustedCall : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Case& c = GetParam();
    pair_ = make_pair(c.size);
    if (c.exec) {
      // The head that names an x86-64 ELF file, on text that has a few
      // calls in it: the transform passes the guard.
      const std::uint8_t head[20] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0,
                                     0,    0,   0,   0,   0, 0, 0, 0, 62, 0};
      for (Bytes* b : {&pair_.old_data, &pair_.new_data}) {
        std::copy(head, head + sizeof head, b->begin());
        for (std::size_t i = 4096; i + 5 < b->size(); i += 4099) (*b)[i] = 0xE8;
      }
    }
    // The reference patch on every core, which also starts whatever thread a
    // sanitizer keeps for itself before the threads are counted.
    kovrel_options* every_core = case_options(c, 0);
    ASSERT_NE(every_core, nullptr);
    const int made = kovrel_create(pair_.old_data.data(), pair_.old_data.size(),
                                   pair_.new_data.data(), pair_.new_data.size(), append_write,
                                   &patch_, every_core);
    kovrel_options_free(every_core);
    ASSERT_EQ(made, KOVREL_OK);
    if (c.exec) {
      ASSERT_EQ(patch_.at(9), 1);  // the transform id
    }
    expected_ = c.call == Call::kCreate ? patch_ : pair_.new_data;
    options_ = case_options(c, c.threads);
    ASSERT_NE(options_, nullptr);
  }
  void TearDown() override {
    kovrel_options_free(options_);
    g_refuse_from = 0;
    g_refuse_only = 0;
  }

  // Checks one call's outcome: success with the expected bytes, or
  // `refusal`; and no thread left.
  RunResult check(int status, const FixedSink& sink, unsigned threads_before, int refusal) const {
    if (threads_of_process() > threads_before) return kThreadLeft;
    if (status == KOVREL_OK) {
      const bool same = sink.used == expected_.size() &&
                        std::memcmp(sink.room.data(), expected_.data(), sink.used) == 0;
      return same ? kSound : kWrongBytes;
    }
    return status == refusal ? kSound : kBadStatus;
  }

  // Refuses each of the first `most` thread starts of the call alone, then
  // every start from one on: the call still succeeds with the same bytes, on
  // the threads it got.
  void refuse_starts(unsigned most) {
    const Case& c = GetParam();
    g_starts = 0;
    FixedSink sink;
    sink.room.resize(expected_.size());
    ASSERT_EQ(check(run_call(c, pair_, patch_, &sink, options_), sink, threads_of_process(), 0),
              kSound);
    const unsigned starts = g_starts;
    RecordProperty("thread_starts", static_cast<int>(starts));
    if (c.threads > 1) {
      ASSERT_GT(starts, 0u) << "the call started no thread to refuse";
    }
    for (int every_after = 0; every_after < 2; ++every_after) {
      for (unsigned k = 1; k <= std::min(starts, most); ++k) {
        SCOPED_TRACE(testing::Message() << "start " << k << (every_after ? " and after" : ""));
        g_starts = 0;
        (every_after ? g_refuse_from : g_refuse_only) = k;
        sink.used = 0;
        const unsigned before = threads_of_process();
        EXPECT_EQ(check(run_call(c, pair_, patch_, &sink, options_), sink, before, 0), kSound);
        g_refuse_from = 0;
        g_refuse_only = 0;
      }
    }
  }

  Pair pair_;
  Bytes patch_;
  Bytes expected_;
  kovrel_options* options_ = nullptr;
};

// An old file large enough for the parallel suffix sort, whose threads are
// started first: the sort alone, then with one thread beside it, and every
// later start refused (with --best, those of the segment scans among them).
using LargeCall = ExhaustedCall;

// The digests beside the creation and the application.
using ChecksumCall = ExhaustedCall;

TEST_P(ExhaustedCall, EveryFailedAllocationReturnsNoMemory) {
  const Case& c = GetParam();
  std::uint64_t fail_at = 1;
  for (;; ++fail_at) {
    FixedSink sink;
    sink.room.resize(expected_.size());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const unsigned before = threads_of_process();
      g_allocations = 0;
      g_fail_at = fail_at;
      g_armed = true;
      int status = KOVREL_OK;
      try {
        status = run_call(c, pair_, patch_, &sink, options_);
      } catch (...) {
        std::_Exit(kEscaped);
      }
      g_armed = false;
      const RunResult r = check(status, sink, before, KOVREL_ERROR_NO_MEMORY);
      if (r == kBadStatus) std::fprintf(stderr, "status %s\n", kovrel_status_name(status));
      std::exit(r == kSound && !g_failed ? kNothingFailed : r);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus)) << "allocation " << fail_at << ": killed by signal "
                                    << WTERMSIG(wstatus);
    const int code = WEXITSTATUS(wstatus);
    if (code == kNothingFailed) break;
    ASSERT_EQ(code, kSound) << "allocation " << fail_at << " failed (" << code << ")";
  }
  // The sweep reached allocations beyond the setup of the call.
  EXPECT_GT(fail_at, 10u);
  RecordProperty("allocations", std::to_string(fail_at - 1));
}

TEST_P(ExhaustedCall, RefusedThreadsLeaveTheWorkToTheOthers) { refuse_starts(UINT32_MAX); }

// The threaded cases are just large enough for the calls to use threads.
INSTANTIATE_TEST_SUITE_P(Calls, ExhaustedCall,
                         testing::Values(Case{Call::kCreate, 1, 64 << 10},
                                         Case{Call::kCreate, 4, 1 << 20},
                                         Case{Call::kApply, 1, 64 << 10},
                                         Case{Call::kApply, 4, 2 << 20},
                                         Case{Call::kCreate, 1, 64 << 10, false, false, true},
                                         Case{Call::kApply, 1, 64 << 10, false, false, true},
                                         Case{Call::kApply, 4, 3 << 20, false, false, true},
                                         Case{Call::kCreate, 1, 64 << 10, false, false, true, true},
                                         Case{Call::kApply, 1, 64 << 10, false, false, true, true},
                                         Case{Call::kApply, 4, 3 << 20, false, false, true, true}),
                         case_name);

TEST_P(LargeCall, RefusedThreadsLeaveTheSortToTheOthers) { refuse_starts(2); }

INSTANTIATE_TEST_SUITE_P(Calls, LargeCall,
                         testing::Values(Case{Call::kCreate, 4, 9 << 19},
                                         Case{Call::kCreate, 4, 9 << 19, false, true}),
                         case_name);

TEST_P(ChecksumCall, RefusedThreadsLeaveTheDigestsToTheCaller) { refuse_starts(UINT32_MAX); }

INSTANTIATE_TEST_SUITE_P(Calls, ChecksumCall,
                         testing::Values(Case{Call::kCreate, 4, 1 << 20, true},
                                         Case{Call::kApply, 4, 2 << 20, true}),
                         case_name);

// Thread starts of one call of each kind on `pair` with `threads` asked for.
struct Starts {
  unsigned create = 0;
  unsigned apply = 0;
};

Starts count_starts(const Pair& pair, unsigned threads) {
  kovrel_options* options = kovrel_options_create();
  kovrel_options_set_threads(options, threads);
  Bytes patch;
  Starts n;
  g_starts = 0;
  EXPECT_EQ(kovrel_create(pair.old_data.data(), pair.old_data.size(), pair.new_data.data(),
                          pair.new_data.size(), append_write, &patch, options),
            KOVREL_OK);
  n.create = g_starts.exchange(0);
  Bytes rebuilt;
  EXPECT_EQ(kovrel_apply_buffers(pair.old_data.data(), pair.old_data.size(), patch.data(),
                                 patch.size(), append_write, &rebuilt, options),
            KOVREL_OK);
  n.apply = g_starts.exchange(0);
  EXPECT_TRUE(rebuilt == pair.new_data);
  kovrel_options_free(options);
  return n;
}

// A thread count beyond the cores of the affinity mask is clamped to them:
// the call starts exactly the threads it starts when given that many.
TEST(ThreadCount, IsCappedAtTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  unsigned cores = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && cores < 2; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &two);
      ++cores;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  const Pair pair = make_pair(2 << 20);
  const Starts asked_many = count_starts(pair, 5000);
  const Starts asked_all = count_starts(pair, 0);
  const Starts asked_cores = count_starts(pair, cores);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(asked_many.create, asked_cores.create);
  EXPECT_EQ(asked_many.apply, asked_cores.apply);
  EXPECT_EQ(asked_all.create, asked_cores.create);
  EXPECT_EQ(asked_all.apply, asked_cores.apply);
  if (cores == 1) {
    EXPECT_EQ(asked_many.create, 0u);
    EXPECT_EQ(asked_many.apply, 0u);
  } else {
    EXPECT_GT(asked_many.create, 0u);
    EXPECT_GT(asked_many.apply, 0u);
  }
}

// Inputs too small to gain from threads are handled on the calling thread,
// whatever the thread count.
TEST(ThreadCount, SmallInputsStartNoThread) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{4096}, std::size_t{900} << 10}) {
    SCOPED_TRACE(size);
    const Starts n = count_starts(make_pair(size), 64);
    EXPECT_EQ(n.create, 0u);
    EXPECT_EQ(n.apply, 0u);
  }
}

// The pair buckets and the match filter of an old file of several slices on
// four threads, every start from the k-th on refused, against one thread:
// the slices whose thread did not start are done by the others. Random
// bytes, so that a slice left out changes both.
TEST(RefusedThreads, BucketsAndFilterCoverEverySlice) {
  std::mt19937 rng(5);
  Bytes old_data(17 << 19);
  for (auto& b : old_data) b = static_cast<std::uint8_t>(rng());
  const auto size = static_cast<std::int32_t>(old_data.size());
  auto one_buckets = std::make_unique<kovrel::PairBuckets>();
  kovrel::build_pair_buckets(old_data.data(), size, 1, one_buckets.get());
  kovrel::MatchFilter one_filter;
  ASSERT_TRUE(kovrel::build_match_filter(old_data.data(), size, 1, &one_filter));
  const std::size_t bytes = (std::size_t{1} << one_filter.bits_log2) / 8;
  for (unsigned k = 1; k <= 4; ++k) {
    SCOPED_TRACE(testing::Message() << "refused from start " << k);
    g_starts = 0;
    g_refuse_from = k;
    auto buckets = std::make_unique<kovrel::PairBuckets>();
    kovrel::build_pair_buckets(old_data.data(), size, 4, buckets.get());
    kovrel::MatchFilter filter;
    const bool built = kovrel::build_match_filter(old_data.data(), size, 4, &filter);
    g_refuse_from = 0;
    EXPECT_GE(g_starts.load(), k) << "fewer starts than refused";
    EXPECT_EQ(std::memcmp(buckets.get(), one_buckets.get(), sizeof(kovrel::PairBuckets)), 0);
    ASSERT_TRUE(built);
    ASSERT_EQ(filter.bits_log2, one_filter.bits_log2);
    EXPECT_EQ(std::memcmp(filter.words.get(), one_filter.words.get(), bytes), 0);
  }
}

}  // namespace
