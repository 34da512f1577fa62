// SPDX-License-Identifier: MIT
// The smallest-patch mode: exact round trips read by the format alone, never
// larger than the default patch or the new file stored whole, the same bytes
// at every thread count, its option and its command-line switch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "best_scan.h"
#include "delta_scan.h"
#include "kovrel.h"
#include "pair_generator.h"
#include "patch_builder.h"
#include "patch_model.h"
#include "run_tool.h"
#include "scratch_dir.h"
#include "suffix_array.h"

using namespace kovrel;

namespace {

struct Options {
  kovrel_options* p = kovrel_options_create();
  explicit Options(int effort, unsigned threads = 0) {
    EXPECT_EQ(kovrel_options_set_effort(p, effort), KOVREL_OK);
    EXPECT_EQ(kovrel_options_set_threads(p, threads), KOVREL_OK);
  }
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;
  ~Options() { kovrel_options_free(p); }
};

Bytes create(const FilePair& pair, int effort, unsigned threads = 0) {
  Options options(effort, threads);
  std::uint8_t* patch = nullptr;
  std::size_t size = 0;
  EXPECT_EQ(kovrel_create_to_buffer(pair.old_data.data(), pair.old_data.size(),
                                    pair.new_data.data(), pair.new_data.size(), &patch, &size,
                                    options.p),
            KOVREL_OK);
  Bytes out(patch, patch + size);
  kovrel_free(patch);
  return out;
}

// The new file carried as one extra run: what not diffing at all costs.
std::size_t whole_file_patch_size(const FilePair& pair) {
  const auto n = static_cast<std::int32_t>(pair.new_data.size());
  if (n == 0) return build_patch({}, {}, {}, 0).size();
  return build_patch({ControlTriple{0, n, 0}}, {}, pair.new_data, n).size();
}

void expect_rebuilds(const FilePair& pair, const Bytes& patch) {
  const PatchModel model = model_apply_patch(pair.old_data, patch.data(), patch.size());
  ASSERT_TRUE(model.header_ok);
  EXPECT_TRUE(model.streams_complete);
  ASSERT_TRUE(model.result.defined);
  EXPECT_TRUE(model.result.diff_runs_inside_old);
  EXPECT_TRUE(model.result.new_data == pair.new_data);
}

struct RunBytes {
  Bytes diff;
  Bytes extra;
};

// The diff and extra bytes of `triples` (which the test trusts to stay
// inside both files; the model checks the rest).
RunBytes runs_of(const FilePair& pair, const std::vector<ControlTriple>& triples) {
  RunBytes out;
  std::size_t new_pos = 0;
  std::int64_t old_pos = 0;
  for (const ControlTriple& t : triples) {
    for (std::int32_t i = 0; i < t.diff_len; ++i) {
      out.diff.push_back(static_cast<std::uint8_t>(
          pair.new_data[new_pos++] - pair.old_data[static_cast<std::size_t>(old_pos++)]));
    }
    const auto from = pair.new_data.begin() + static_cast<std::ptrdiff_t>(new_pos);
    out.extra.insert(out.extra.end(), from, from + t.extra_len);
    new_pos += static_cast<std::size_t>(t.extra_len);
    old_pos += t.old_seek;
  }
  return out;
}

struct Case {
  PairKind kind;
  std::size_t size;
};

// Every generated kind, at a size with a few triples and at one that spans
// segments of the segmented scan (so joins between them are met); random
// pairs, slow to scan and without matches to join, only small.
std::vector<Case> cases() {
  std::vector<Case> out;
  for (const PairKind kind : all_pair_kinds()) {
    out.push_back({kind, 3000});
    if (kind != PairKind::kRandom) {
      out.push_back({kind, static_cast<std::size_t>(kBestSegmentBytes) + 12345});
    }
  }
  return out;
}

TEST(BestPatch, RebuildsExactlyAndIsNeverLargerThanTheFallbacks) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(pair_kind_name(c.kind) + " " + std::to_string(c.size));
    const FilePair pair = generate_pair(c.kind, c.size, 19);
    const Bytes best = create(pair, KOVREL_EFFORT_BEST);
    expect_rebuilds(pair, best);
    EXPECT_LE(best.size(), create(pair, KOVREL_EFFORT_DEFAULT).size());
    EXPECT_LE(best.size(), whole_file_patch_size(pair));
  }
}

TEST(BestPatch, SmallerWhereShortMatchesCostMoreThanTheySave) {
  // Unrelated random files: the plain scan takes chance matches of 9 bytes
  // or so, each a triple that costs more than it saves.
  const FilePair unrelated = generate_pair(PairKind::kRandom, 1 << 20, 3);
  const Bytes best = create(unrelated, KOVREL_EFFORT_BEST);
  EXPECT_LT(best.size(), create(unrelated, KOVREL_EFFORT_DEFAULT).size());
  EXPECT_LE(best.size(), whole_file_patch_size(unrelated));
}

TEST(BestPatch, SegmentedScanTilesTheNewFileUnderEveryProfile) {
  const FilePair pair = relinked_pair(static_cast<std::size_t>(kBestSegmentBytes) + 5000, 11);
  const auto old_size = static_cast<std::int32_t>(pair.old_data.size());
  std::vector<std::int32_t> sa(pair.old_data.size() + 1);
  ASSERT_TRUE(build_suffix_array(pair.old_data.data(), old_size, sa.data()));
  const ScanInputs in{pair.old_data.data(), old_size, sa.data(), pair.new_data.data(),
                      static_cast<std::int32_t>(pair.new_data.size())};
  for (const ScanProfile& profile :
       {ScanProfile{0, 2, 1}, ScanProfile{8, 5, 2}, ScanProfile{1000, 1, 1}}) {
    SCOPED_TRACE(profile.take_margin);
    std::vector<ControlTriple> triples;
    ASSERT_TRUE(scan_with_profile(in, profile, 3, &triples));
    ASSERT_FALSE(triples.empty());
    EXPECT_EQ(triples.back().old_seek, 0);
    const RunBytes runs = runs_of(pair, triples);
    const Bytes patch = build_patch(triples, runs.diff, runs.extra, in.new_size);
    expect_rebuilds(pair, patch);
  }
}

TEST(BestPatch, ScansSideBySideMakeEachProfilesOwnTriples) {
  // Beyond the segment a stretch the old file lacks, where the filter's
  // quiet steps apply (at margins of 8 and more only).
  FilePair pair = relinked_pair(static_cast<std::size_t>(kBestSegmentBytes) + 5000, 23);
  const Bytes unrelated = random_bytes(200000, 5);
  pair.new_data.insert(pair.new_data.end(), unrelated.begin(), unrelated.end());
  const auto old_size = static_cast<std::int32_t>(pair.old_data.size());
  std::vector<std::int32_t> sa(pair.old_data.size() + 1);
  ASSERT_TRUE(build_suffix_array(pair.old_data.data(), old_size, sa.data()));
  const ScanInputs plain{pair.old_data.data(), old_size, sa.data(), pair.new_data.data(),
                         static_cast<std::int32_t>(pair.new_data.size())};
  SearchAids aids;
  build_search_aids(plain.old_data, plain.old_size, 2, &aids);
  ASSERT_TRUE(aids.filtered);
  ScanInputs aided = plain;
  aided.buckets = aids.buckets.get();
  aided.filter = &aids.filter;
  const std::vector<ScanProfile> profiles = {
      {0, 2, 1}, {8, 2, 1}, {8, 5, 2}, {12, 2, 1}, {48, 2, 1}};
  ProfileScans together;
  ASSERT_TRUE(scan_with_profiles(aided, profiles, 3, &together));
  for (std::size_t m = 0; m < profiles.size(); ++m) {
    SCOPED_TRACE(m);
    std::vector<ControlTriple> alone;
    ASSERT_TRUE(scan_with_profile(plain, profiles[m], 1, &alone));
    ASSERT_EQ(together.triples[m].size(), alone.size());
    for (std::size_t i = 0; i < alone.size(); ++i) {
      const ControlTriple& a = together.triples[m][i];
      ASSERT_TRUE(a.diff_len == alone[i].diff_len && a.extra_len == alone[i].extra_len &&
                  a.old_seek == alone[i].old_seek)
          << "triple " << i;
    }
  }
}

TEST(BestPatch, EffortOptionTakesOnlyItsTwoValues) {
  kovrel_options* options = kovrel_options_create();
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(kovrel_options_set_effort(options, KOVREL_EFFORT_BEST), KOVREL_OK);
  EXPECT_EQ(kovrel_options_set_effort(options, KOVREL_EFFORT_DEFAULT), KOVREL_OK);
  for (const int bad : {-1, 2, 100}) {
    EXPECT_EQ(kovrel_options_set_effort(options, bad), KOVREL_ERROR_INVALID_ARGUMENT) << bad;
  }
  EXPECT_EQ(kovrel_options_set_effort(nullptr, KOVREL_EFFORT_BEST),
            KOVREL_ERROR_INVALID_ARGUMENT);
  kovrel_options_free(options);
}

TEST(BestPatch, CommandSwitchWritesTheLibrarysBestPatch) {
  const std::string dir = make_scratch_dir("best");
  const FilePair pair = generate_pair(PairKind::kTextLike, 200000, 8);
  write_file_bytes(dir + "/old", pair.old_data);
  write_file_bytes(dir + "/new", pair.new_data);
  ToolRun run = run_tool(kovrel_path(), {"--best", dir + "/old", dir + "/new", dir + "/patch"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(read_file_bytes(dir + "/patch") == create(pair, KOVREL_EFFORT_BEST));
  run = run_tool(kovmira_path(), {dir + "/old", dir + "/rebuilt", dir + "/patch"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(read_file_bytes(dir + "/rebuilt") == pair.new_data);

  // Among the paths it is named; with a fourth path, it is a usage error as
  // before.
  run = run_tool(kovrel_path(), {dir + "/old", "--best", dir + "/new", dir + "/patch"}, {},
                 "kovrel");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, "kovrel: --best: options come before the paths\n");
  run = run_tool(kovrel_path(), {"--best", dir + "/old", dir + "/new", dir + "/patch", "x"}, {},
                 "kovrel");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, "kovrel: usage: kovrel oldfile newfile patchfile\n\n");
  remove_tree(dir);
}

}  // namespace
