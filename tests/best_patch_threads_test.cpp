// SPDX-License-Identifier: MIT
// The smallest-patch mode on several threads writes what it writes on one.
#include <gtest/gtest.h>

#include "best_scan.h"
#include "kovrel.h"
#include "pair_generator.h"

using namespace kovrel;

namespace {

// Builds a smallest-mode patch for a pair through the public C interface at a given thread count,
// then requires the bytes made on one thread to come back with 3 and with 16 threads. The
// single-threaded patch is only a reference for sameness: nothing here applies it or checks that
// it rebuilds the new file.
Bytes create_best(const FilePair& pair, unsigned threads) {
  kovrel_options* options = kovrel_options_create();
  EXPECT_EQ(kovrel_options_set_effort(options, KOVREL_EFFORT_BEST), KOVREL_OK);
  EXPECT_EQ(kovrel_options_set_threads(options, threads), KOVREL_OK);
  std::uint8_t* patch = nullptr;
  std::size_t size = 0;
  EXPECT_EQ(kovrel_create_to_buffer(pair.old_data.data(), pair.old_data.size(),
                                    pair.new_data.data(), pair.new_data.size(), &patch, &size,
                                    options),
            KOVREL_OK);
  kovrel_options_free(options);
  // The patch belongs to the library's allocation, so it is copied before kovrel_free releases it.
  Bytes out(patch, patch + size);
  kovrel_free(patch);
  return out;
}

TEST(BestPatchThreads, SameBytesAtEveryThreadCount) {
  // Three segments, so that threads take them in varying order.
  for (const PairKind kind : {PairKind::kTextLike, PairKind::kInsertedBlocks}) {
    SCOPED_TRACE(pair_kind_name(kind));
    const FilePair pair =
        generate_pair(kind, static_cast<std::size_t>(kBestSegmentBytes) * 2 + 777, 5);
    const Bytes oracle = create_best(pair, 1);
    for (const unsigned threads : {3u, 16u}) {
      EXPECT_TRUE(create_best(pair, threads) == oracle) << threads << " threads";
    }
  }
}

}  // namespace
