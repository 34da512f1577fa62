// SPDX-License-Identifier: MIT
// Damaged real patches: every truncation, every header bit and a wide sample
// of stream bits of patches made by kovrel. For each variant the library's
// applier, called in-process on every core and on one, either refuses with
// KOVREL_ERROR_CORRUPT_PATCH or succeeds with a result that the damage
// explains; a sample of each table is also run through kovmira as a child,
// which must refuse with exactly "kovrel: Corrupt patch" (status 1, new path
// untouched, nothing left behind) or succeed the same way:
//   - a cut keeps every byte that is read intact or makes it unavailable, so
//     a cut patch applies unchanged or not at all; and since kovmira reads
//     each stream it takes bytes from to its end marker, exactly the cuts
//     that keep all of the last such stream apply;
//   - every bit of a header field but the sign is its 63-bit magnitude; a
//     sign bit on a zero field still decodes as zero;
//   - a smaller new_file_size can only stop the rebuild early, giving a
//     prefix of the new file; a larger one needs triples that do not exist;
//   - a moved stream start is fatal for a stream that is read at all, unless
//     it lands on the start of another stream (then any result of the right
//     length is possible);
//   - a flipped stream bit is caught by bzip2 (stream magic, block CRC,
//     combined CRC) or lies where the reader never looks (padding bits, a
//     stream that no run reads) or does not matter (the block size digit of
//     a small stream); a changed result is never accepted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bzip2_streams.h"
#include "kovrel.h"
#include "patch_format.h"
#include "pair_generator.h"
#include "patch_builder.h"
#include "run_tool.h"
#include "scratch_dir.h"

using namespace kovrel;

namespace {

constexpr char kRefusal[] = "kovrel: Corrupt patch\n\n";
// Seed of the stream bytes that are sampled for bit flips.
constexpr std::uint64_t kSampleSeed = 0x6b6f7672656c;
// Stream bytes flipped per patch (each in all 8 bits), beyond the first and
// last bytes of every stream, which are always included.
constexpr std::size_t kSampledStreamBytes = 256;
constexpr std::size_t kStreamEdgeBytes = 16;
constexpr std::size_t kMaxReportedFailures = 20;

const Bytes kSentinel = {'u', 'n', 't', 'o', 'u', 'c', 'h', 'e', 'd', '\n'};

enum class Expect {
  kRefused,
  kIdentical,            // must apply and give the new file
  kRefusedOrIdentical,
  kRefusedOrPrefix,      // may apply, giving the first prefix_len bytes
  kRefusedOrSameLength,  // may apply, giving new-file-size bytes of anything
};

struct Variant {
  std::string label;
  Bytes patch;
  Expect expect;
  std::size_t prefix_len = 0;
};

// A real patch and the facts about it that the expectations need.
struct Subject {
  std::string name;
  std::string dir;
  std::string old_path;
  Bytes old_data;
  Bytes new_data;
  Bytes patch;
  std::size_t control_start = kHeaderSize;
  std::size_t diff_start = 0;
  std::size_t extra_start = 0;
  std::size_t diff_bytes = 0;   // decoded length of the diff stream
  std::size_t extra_bytes = 0;  // decoded length of the extra stream
};

std::vector<std::string>& temp_dirs() {
  static std::vector<std::string> dirs;
  return dirs;
}

void remove_temp_dirs() {
  for (const std::string& dir : temp_dirs()) remove_tree(dir);
}

// A new directory, removed when the test program ends.
std::string make_temp_dir() {
  const std::string dir = make_scratch_dir("corruption");
  if (temp_dirs().empty()) std::atexit(remove_temp_dirs);
  temp_dirs().push_back(dir);
  return dir;
}

// The decoded length of the stream at patch[begin..end), which kovrel wrote
// and which must decode whole.
std::size_t decoded_length(const Bytes& patch, std::size_t begin, std::size_t end) {
  return decompress_stream(Bytes(patch.begin() + static_cast<std::ptrdiff_t>(begin),
                                 patch.begin() + static_cast<std::ptrdiff_t>(end)))
      .size();
}

Subject make_subject(const std::string& name, PairKind kind, std::size_t size,
                     std::uint64_t seed) {
  Subject s;
  s.name = name;
  s.dir = make_temp_dir();
  const FilePair pair = generate_pair(kind, size, seed);
  s.old_path = s.dir + "/old";
  s.old_data = pair.old_data;
  s.new_data = pair.new_data;
  write_file_bytes(s.old_path, pair.old_data);
  write_file_bytes(s.dir + "/new", pair.new_data);
  const ToolRun made = run_kovrel(s.old_path, s.dir + "/new", s.dir + "/patch");
  if (made.exit_status != 0) throw std::runtime_error("kovrel failed: " + made.err);
  s.patch = read_file_bytes(s.dir + "/patch");
  ::unlink((s.dir + "/new").c_str());
  ::unlink((s.dir + "/patch").c_str());
  const PatchHeader h = decode_header(s.patch.data());
  s.diff_start = kHeaderSize + static_cast<std::size_t>(h.control_stream_size);
  s.extra_start = s.diff_start + static_cast<std::size_t>(h.diff_stream_size);
  s.diff_bytes = decoded_length(s.patch, s.diff_start, s.extra_start);
  s.extra_bytes = decoded_length(s.patch, s.extra_start, s.patch.size());
  return s;
}

// The two patches under test: small (2 KB old file, blocks inserted: all
// three streams carry data) and medium (60 KB of text with scattered edits:
// many triples).
const Subject& small_subject() {
  static const Subject s = make_subject("small", PairKind::kInsertedBlocks, 2048, 41);
  return s;
}
const Subject& medium_subject() {
  static const Subject s = make_subject("medium", PairKind::kSmallEdits, 60000, 42);
  return s;
}

const char* expect_name(Expect e) {
  switch (e) {
    case Expect::kRefused: return "refusal";
    case Expect::kIdentical: return "the new file";
    case Expect::kRefusedOrIdentical: return "refusal or the new file";
    case Expect::kRefusedOrPrefix: return "refusal or a prefix";
    case Expect::kRefusedOrSameLength: return "refusal or new_file_size bytes";
  }
  return "?";
}

struct Tally {
  std::size_t refused = 0;
  std::size_t applied = 0;
  std::size_t failures = 0;
};

// What is wrong with an applied variant's result, if anything.
void judge_result(const Subject& s, const Variant& v, const Bytes& result,
                  std::ostringstream* problem) {
  switch (v.expect) {
    case Expect::kRefused:
      *problem << "applied";
      break;
    case Expect::kIdentical:
    case Expect::kRefusedOrIdentical:
      if (result != s.new_data) *problem << "applied with a different result";
      break;
    case Expect::kRefusedOrPrefix:
      if (result != Bytes(s.new_data.begin(),
                          s.new_data.begin() + static_cast<std::ptrdiff_t>(v.prefix_len))) {
        *problem << "applied, result not the " << v.prefix_len << "-byte prefix";
      }
      break;
    case Expect::kRefusedOrSameLength:
      if (result.size() != s.new_data.size()) *problem << "applied with a wrong length";
      break;
  }
}

// Counts a bad outcome and reports the first few.
void report_problem(const Subject& s, const Variant& v, const std::string& how,
                    const std::ostringstream& problem, Tally* tally) {
  const std::string text = problem.str();
  if (text.empty()) return;
  if (++tally->failures <= kMaxReportedFailures) {
    ADD_FAILURE() << s.name << " patch (" << s.patch.size() << " bytes), " << v.label << ", "
                  << how << ": " << text << " (expected " << expect_name(v.expect)
                  << "; sample seed " << kSampleSeed << ")";
  }
}

// Judges one finished child; returns whether it applied the patch.
bool judge(const Subject& s, const Variant& v, int wait_status,
           const std::string& slot_dir, const std::string& err, Tally* tally) {
  std::ostringstream problem;
  bool applied = false;
  const Bytes result = read_file_bytes(slot_dir + "/new");
  if (dir_entries(slot_dir) != std::vector<std::string>{"new", "patch"}) {
    problem << "files left behind in the new file's directory; ";
  }
  if (!WIFEXITED(wait_status)) {
    problem << "killed by signal " << WTERMSIG(wait_status) << ", stderr: " << err;
  } else if (WEXITSTATUS(wait_status) == 0) {
    applied = true;
    ++tally->applied;
    if (!err.empty()) problem << "success with diagnostics: " << err;
    judge_result(s, v, result, &problem);
  } else if (WEXITSTATUS(wait_status) == 1 && err == kRefusal) {
    ++tally->refused;
    if (v.expect == Expect::kIdentical) problem << "refused a harmless change";
    if (result != kSentinel) problem << "refusal changed the new path";
  } else {
    problem << "exit status " << WEXITSTATUS(wait_status) << ", stderr: " << err;
  }
  report_problem(s, v, "kovmira", problem, tally);
  return applied;
}

struct MemorySource {
  const Bytes* data;
};

int read_memory(void* opaque, std::uint64_t offset, void* buf, std::size_t len,
                std::size_t* got) {
  const Bytes& data = *static_cast<const MemorySource*>(opaque)->data;
  const std::size_t left = offset < data.size() ? data.size() - offset : 0;
  *got = std::min(len, left);
  if (*got > 0) std::memcpy(buf, data.data() + offset, *got);
  return 0;
}

int append_bytes(void* opaque, const void* buf, std::size_t len) {
  auto* out = static_cast<Bytes*>(opaque);
  const auto* p = static_cast<const std::uint8_t*>(buf);
  out->insert(out->end(), p, p + len);
  return 0;
}

// Applies every variant through the library in-process, with the threads of
// every core and with one, as the command would; refusals must be
// KOVREL_ERROR_CORRUPT_PATCH.
void run_in_process(const Subject& s, const std::vector<Variant>& variants, Tally* tally) {
  for (const unsigned threads : {0u, 1u}) {
    kovrel_options* options = kovrel_options_create();
    ASSERT_NE(options, nullptr);
    ASSERT_EQ(kovrel_options_set_threads(options, threads), KOVREL_OK);
    const std::string how = threads == 1 ? "one thread" : "every core";
    MemorySource old_memory{&s.old_data};
    const kovrel_source old_source{read_memory, &old_memory, s.old_data.size()};
    for (const Variant& v : variants) {
      MemorySource patch_memory{&v.patch};
      const kovrel_source patch_source{read_memory, &patch_memory, v.patch.size()};
      Bytes result;
      const int status = kovrel_apply(&old_source, &patch_source, append_bytes, &result, options);
      std::ostringstream problem;
      if (status == KOVREL_OK) {
        ++tally->applied;
        judge_result(s, v, result, &problem);
      } else if (status == KOVREL_ERROR_CORRUPT_PATCH) {
        ++tally->refused;
        if (v.expect == Expect::kIdentical) problem << "refused a harmless change";
      } else {
        problem << "status " << kovrel_status_name(status);
      }
      report_problem(s, v, how, problem, tally);
    }
    kovrel_options_free(options);
  }
}

struct Slot {
  std::string dir;
  pid_t pid = -1;
  std::size_t variant = 0;
};

// The environment of the children. Leak checking at exit costs more than
// the run itself under ASan, so it stays on for one variant in
// kLeakCheckEvery only; every variant runs with the other checks. (Leaks on
// the refusal paths are the apply fuzz target's concern.)
constexpr std::size_t kLeakCheckEvery = 16;

struct ChildEnvironment {
  std::vector<std::string> strings;
  std::vector<char*> pointers;
};

ChildEnvironment child_environment(bool check_leaks) {
  ChildEnvironment env;
  std::string asan = "ASAN_OPTIONS=";
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
      asan = entry + ":";
    } else {
      env.strings.push_back(entry);
    }
  }
  env.strings.push_back(asan + (check_leaks ? "detect_leaks=1" : "detect_leaks=0"));
  for (std::string& entry : env.strings) env.pointers.push_back(entry.data());
  env.pointers.push_back(nullptr);
  return env;
}

// Runs kovmira on every core of the mask, or on one core through taskset, so
// that each variant is judged with the streams decoded on threads of their
// own and on the calling thread alone.
pid_t launch(const std::string& old_path, const Slot& slot, bool check_leaks, bool one_core) {
  std::string program = one_core ? "/usr/bin/taskset" : kovmira_path();
  std::string tool = kovmira_path();
  std::string new_path = slot.dir + "/new";
  std::string patch_path = slot.dir + "/patch";
  const std::string err_path = slot.dir + ".err";
  char name[] = "kovmira";
  char taskset_name[] = "taskset";
  char cpu_flag[] = "-c";
  char cpu_list[] = "0";
  std::string old_copy = old_path;
  char* every_core[] = {name, old_copy.data(), new_path.data(), patch_path.data(), nullptr};
  char* single_core[] = {taskset_name, cpu_flag,        cpu_list,          tool.data(),
                         old_copy.data(), new_path.data(), patch_path.data(), nullptr};
  char** argv = one_core ? single_core : every_core;
  ChildEnvironment env = child_environment(check_leaks);
  // posix_spawn, not fork: copying the page tables of a sanitized parent
  // for thousands of children would cost more than the children.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv,
                               env.pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  return pid;
}

std::string read_text(const std::string& path) {
  const Bytes b = read_file_bytes(path);
  return std::string(b.begin(), b.end());
}

// Runs kovmira on every variant, a few children at a time, and returns for
// each whether it applied.
std::vector<bool> run_variants(const Subject& s, const std::vector<Variant>& variants,
                               Tally* tally) {
  const std::size_t jobs =
      std::clamp<std::size_t>(std::thread::hardware_concurrency() / 3, 1, 4);
  const std::string root = make_temp_dir();
  std::vector<Slot> slots(jobs);
  for (std::size_t i = 0; i < jobs; ++i) {
    slots[i].dir = root + "/slot" + std::to_string(i);
    ::mkdir(slots[i].dir.c_str(), 0755);
  }
  std::vector<bool> applied(variants.size(), false);
  std::map<pid_t, std::size_t> running;
  std::size_t next = 0;  // runs: variant next / 2, on one core when odd
  while (next < 2 * variants.size() || !running.empty()) {
    for (std::size_t i = 0; i < jobs && next < 2 * variants.size(); ++i) {
      if (slots[i].pid != -1) continue;
      const bool one_core = next % 2 == 1;
      slots[i].variant = next++ / 2;
      write_file_bytes(slots[i].dir + "/patch", variants[slots[i].variant].patch);
      write_file_bytes(slots[i].dir + "/new", kSentinel);
      slots[i].pid = launch(s.old_path, slots[i], slots[i].variant % kLeakCheckEvery == 0, one_core);
      running[slots[i].pid] = i;
    }
    int status = 0;
    const pid_t done = ::waitpid(-1, &status, 0);
    if (done < 0) throw std::runtime_error("waitpid failed");
    const auto it = running.find(done);
    if (it == running.end()) continue;
    Slot& slot = slots[it->second];
    running.erase(it);
    applied[slot.variant] = judge(s, variants[slot.variant], status, slot.dir,
                                  read_text(slot.dir + ".err"), tally);
    slot.pid = -1;
  }
  return applied;
}

Variant flipped(const Subject& s, std::size_t byte, int bit, Expect expect) {
  Variant v{"bit " + std::to_string(bit) + " of byte " + std::to_string(byte),
            s.patch, expect};
  v.patch[byte] ^= static_cast<std::uint8_t>(1u << bit);
  return v;
}

// What a flip of one header bit must do (see the top of the file).
Variant header_flip(const Subject& s, std::size_t byte, int bit) {
  Variant v = flipped(s, byte, bit, Expect::kRefused);
  if (byte < kPatchMagic.size()) return v;
  const std::size_t field = (byte - 8) / kOffsetFieldSize;
  const PatchHeader h = decode_header(v.patch.data());
  const std::size_t n = s.new_data.size();
  if (h.control_stream_size < 0 || h.diff_stream_size < 0 || h.new_file_size < 0) {
    return v;
  }
  if (field == 2) {
    const auto claimed = static_cast<std::size_t>(h.new_file_size);
    if (claimed == n) {
      v.expect = Expect::kIdentical;
    } else if (claimed < n) {
      v.expect = Expect::kRefusedOrPrefix;
      v.prefix_len = claimed;
    }
    return v;
  }
  const std::size_t diff_at = kHeaderSize + static_cast<std::size_t>(h.control_stream_size);
  const std::size_t extra_at = diff_at + static_cast<std::size_t>(h.diff_stream_size);
  const bool diff_moved = s.diff_bytes > 0 && diff_at != s.diff_start;
  const bool extra_moved = s.extra_bytes > 0 && extra_at != s.extra_start;
  const std::set<std::size_t> starts = {s.control_start, s.diff_start, s.extra_start};
  if (!diff_moved && !extra_moved) {
    v.expect = Expect::kIdentical;
  } else if ((!diff_moved || starts.count(diff_at)) &&
             (!extra_moved || starts.count(extra_at))) {
    v.expect = Expect::kRefusedOrSameLength;
  }
  return v;
}

// Stream bytes to flip: the edges of each stream (headers, block headers and
// CRCs, end markers) and a seeded sample of the rest.
std::vector<std::size_t> sampled_stream_bytes(const Subject& s) {
  std::set<std::size_t> picked;
  const std::size_t bounds[] = {s.control_start, s.diff_start, s.extra_start, s.patch.size()};
  for (int k = 0; k < 3; ++k) {
    for (std::size_t i = 0; i < kStreamEdgeBytes; ++i) {
      if (bounds[k] + i < bounds[k + 1]) picked.insert(bounds[k] + i);
      if (bounds[k + 1] >= bounds[k] + i + 1) picked.insert(bounds[k + 1] - 1 - i);
    }
  }
  std::mt19937_64 rng(kSampleSeed);
  const std::size_t stream_bytes = s.patch.size() - kHeaderSize;
  const std::size_t target = std::min(stream_bytes, picked.size() + kSampledStreamBytes);
  while (picked.size() < target) {
    picked.insert(kHeaderSize + rng() % stream_bytes);
  }
  return {picked.begin(), picked.end()};
}

void expect_clean_tally(const Subject& s, const char* what, std::size_t count,
                        const Tally& tally, const char* how) {
  EXPECT_EQ(tally.failures, 0u) << tally.failures << " bad outcomes";
  std::printf("%s patch, %s: %zu variants %s, each on every core and on one: %zu refused, "
              "%zu applied\n",
              s.name.c_str(), what, count, how, tally.refused, tally.applied);
}

// Variants the command itself runs, as children: its contract (the one
// line, the status, the new path untouched, nothing left behind) is the same
// for every refusal, so evenly spaced ones and those at `also` stand for
// all.
constexpr std::size_t kCommandSamples = 6;

std::vector<Variant> command_sample(const std::vector<Variant>& variants,
                                    std::initializer_list<std::size_t> also = {}) {
  std::set<std::size_t> picked(also.begin(), also.end());
  for (std::size_t k = 0; k < kCommandSamples; ++k) {
    picked.insert(variants.size() * k / kCommandSamples);
  }
  std::vector<Variant> sample;
  for (const std::size_t i : picked) {
    if (i < variants.size()) sample.push_back(variants[i]);
  }
  return sample;
}

// Every variant in-process, the sample through the command.
void check_variants(const Subject& s, const char* what, const std::vector<Variant>& variants,
                    std::initializer_list<std::size_t> also = {}) {
  Tally in_process;
  run_in_process(s, variants, &in_process);
  expect_clean_tally(s, what, variants.size(), in_process, "in-process");
  const std::vector<Variant> sample = command_sample(variants, also);
  Tally command;
  run_variants(s, sample, &command);
  expect_clean_tally(s, what, sample.size(), command, "through kovmira");
}

// A cut applies exactly when it keeps all of the last stream that a run
// reads: that stream is read through its combined CRC, which ends it.
void check_cuts(const Subject& s) {
  const std::size_t needed = s.extra_bytes > 0  ? s.patch.size()
                             : s.diff_bytes > 0 ? s.extra_start
                                                : s.diff_start;
  std::vector<Variant> variants;
  for (std::size_t k = 0; k <= s.patch.size(); ++k) {
    variants.push_back(
        Variant{"cut to " + std::to_string(k) + " bytes",
                Bytes(s.patch.begin(), s.patch.begin() + static_cast<std::ptrdiff_t>(k)),
                k < needed ? Expect::kRefused : Expect::kIdentical});
  }
  check_variants(s, "cuts", variants, {needed - 1, needed, kHeaderSize});
  std::printf("%s patch: the cuts to %zu bytes or more of %zu apply\n", s.name.c_str(),
              needed, s.patch.size());
}

void check_header_flips(const Subject& s) {
  std::vector<Variant> variants;
  for (std::size_t byte = 0; byte < kHeaderSize; ++byte) {
    for (int bit = 0; bit < 8; ++bit) variants.push_back(header_flip(s, byte, bit));
  }
  check_variants(s, "header bit flips", variants);
}

void check_stream_flips(const Subject& s) {
  std::vector<Variant> variants;
  for (const std::size_t byte : sampled_stream_bytes(s)) {
    for (int bit = 0; bit < 8; ++bit) {
      variants.push_back(flipped(s, byte, bit, Expect::kRefusedOrIdentical));
    }
  }
  check_variants(s, "stream bit flips", variants);
}

// bzip2 compares a block's CRC only once the block is decoded to its end, and
// some bit flips make a block decode longer than it was written: a read of
// the original length then passes with wrong bytes. The applier must read on
// to the end of the block and refuse such a patch.
TEST(PatchCorruption, FlipThatLengthensABlockIsRefused) {
  const Bytes diff = random_bytes(2000, 77);
  const Bytes stream = compress_stream(diff, 1);
  std::vector<Bytes> lengthened;
  for (std::size_t i = stream.size() / 2; i < stream.size() && lengthened.size() < 3; ++i) {
    for (int bit = 0; bit < 8 && lengthened.size() < 3; ++bit) {
      Bytes damaged = stream;
      damaged[i] ^= static_cast<std::uint8_t>(1u << bit);
      // More bytes than were written, the first of them wrong, and no
      // error before them: a reader that stops after diff.size() bytes
      // takes wrong bytes without an error.
      const DecodedStream decoded = decode_stream(damaged.data(), damaged.size(), diff.size());
      if (decoded.data.size() > diff.size() &&
          !std::equal(diff.begin(), diff.end(), decoded.data.begin())) {
        lengthened.push_back(damaged);
      }
    }
  }
  ASSERT_FALSE(lengthened.empty()) << "no flip of this stream lengthens its block";
  const std::string dir = make_temp_dir();
  write_file_bytes(dir + "/old", Bytes(diff.size(), 0));
  for (const Bytes& damaged : lengthened) {
    const Bytes patch = build_patch(
        PatchStreams{compress_stream(encode_triples({{2000, 0, 0}})), damaged,
                     compress_stream({})},
        2000);
    write_file_bytes(dir + "/patch", patch);
    write_file_bytes(dir + "/new", kSentinel);
    const ToolRun run = run_kovmira(dir + "/old", dir + "/new", dir + "/patch");
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, kRefusal);
    EXPECT_EQ(read_file_bytes(dir + "/new"), kSentinel);
  }
}

TEST(PatchCorruption, SmallPatchEveryCut) { check_cuts(small_subject()); }
TEST(PatchCorruption, MediumPatchEveryCut) { check_cuts(medium_subject()); }
TEST(PatchCorruption, SmallPatchEveryHeaderBit) { check_header_flips(small_subject()); }
TEST(PatchCorruption, MediumPatchEveryHeaderBit) { check_header_flips(medium_subject()); }
TEST(PatchCorruption, SmallPatchStreamBits) { check_stream_flips(small_subject()); }
TEST(PatchCorruption, MediumPatchStreamBits) { check_stream_flips(medium_subject()); }

}  // namespace
