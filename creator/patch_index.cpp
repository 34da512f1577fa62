// SPDX-License-Identifier: MIT
// kovrel_index: the old file's suffix array sorted once and kept, so that
// each creation against it runs the scan and the writing alone. The index is
// the sorted half of create_patch, read-only once made, so that concurrent
// creations share it as they share the old bytes.
#include <cerrno>
#include <memory>
#include <new>

#include "create_patch.h"
#include "error_record.h"
#include "identical_scan.h"
#include "library_options.h"
#include "patch_format.h"
#include "windowed_create.h"

struct kovrel_index {
  kovrel::LargeArray<std::int32_t> sa;
  kovrel::SortedOldFile sorted;
  kovrel::SearchAids aids;  // of an old file searched whole
};

using namespace kovrel;

namespace {

int create_from_index(const kovrel_index& index, const std::uint8_t* new_data,
                      std::size_t new_size, kovrel_write_fn write, void* write_opaque,
                      const kovrel_options* options) {
  const SortedOldFile& sorted = index.sorted;
  const auto new_n = static_cast<std::int64_t>(new_size);
  ProgressReporter progress{options};
  if (!progress_begin(&progress, KOVREL_STAGE_SCAN, new_size)) return KOVREL_ERROR_CANCELLED;
  ControlTriple identical;
  const bool known = scan_identical_files(sorted.data, sorted.size, new_data, new_n, &identical);
  if (!known && !collapse_input_pages(new_data, new_n, &progress)) {
    return KOVREL_ERROR_CANCELLED;
  }
  return scan_sorted(sorted, known ? &identical : nullptr, new_data, new_n, write, write_opaque,
                     options, &progress);
}

}  // namespace

extern "C" {

int kovrel_index_create(const uint8_t* old_data, size_t old_size,
                        const kovrel_options* options, kovrel_index** index) {
  if (index == nullptr) return record_failure(KOVREL_ERROR_INVALID_ARGUMENT);
  *index = nullptr;
  if (old_data == nullptr && old_size != 0) return record_failure(KOVREL_ERROR_INVALID_ARGUMENT);
  if (old_size > static_cast<std::size_t>(kMaxFileSize)) {
    return record_failure(KOVREL_ERROR_TOO_LARGE, KOVREL_ROLE_OLD);
  }
  const auto old_n = static_cast<std::int64_t>(old_size);
  const int status = guard_entry([&]() -> int {
    std::unique_ptr<kovrel_index> made(new kovrel_index);
    made->sa = take_suffix_array(old_n, options);
    if (!made->sa) return KOVREL_ERROR_NO_MEMORY;
    ProgressReporter progress{options};
    if (!progress_begin(&progress, KOVREL_STAGE_SORT, old_size) ||
        !collapse_input_pages(old_data, old_n, &progress)) {
      return KOVREL_ERROR_CANCELLED;
    }
    const kovrel_status st = sort_old_file(old_data, old_n, made->sa.get(),
                                           resolve_threads(options), &progress, &made->sorted);
    if (st != KOVREL_OK) return st;
    // The aids that a scan of a whole old file builds when they pay, built
    // once here for every scan (a segmented one searches without them).
    if (!made->sorted.layout.segmented && old_n >= kFilterGram) {
      build_search_aids(old_data, old_n, resolve_threads(options), &made->aids);
      made->sorted.aids = &made->aids;
    }
    if (!progress_update(&progress, old_size)) return KOVREL_ERROR_CANCELLED;
    *index = made.release();
    return KOVREL_OK;
  });
  if (status == KOVREL_ERROR_NO_MEMORY) return record_failure(status, KOVREL_ROLE_OLD, ENOMEM);
  return record_failure(status);
}

int kovrel_index_create_patch(const kovrel_index* index, const uint8_t* new_data,
                              size_t new_size, kovrel_write_fn write, void* write_opaque,
                              const kovrel_options* options) {
  if (index == nullptr || (new_data == nullptr && new_size != 0) || write == nullptr) {
    return record_failure(KOVREL_ERROR_INVALID_ARGUMENT);
  }
  const SortedOldFile& sorted = index->sorted;
  const auto old_size = static_cast<std::size_t>(sorted.size);
  // The checks and the paths of kovrel_create, in its order.
  if (options != nullptr && options->memory_limit != 0) {
    if (options->format != KOVREL_FORMAT_CLASSIC) return record_failure(KOVREL_ERROR_UNSUPPORTED);
    return create_windowed_from_memory(sorted.data, old_size, new_data, new_size, write,
                                       write_opaque, options);
  }
  if (new_size > static_cast<std::size_t>(kMaxFileSize)) {
    return record_failure(KOVREL_ERROR_TOO_LARGE);
  }
  return create_checked(sorted.data, old_size, new_data, new_size, write, write_opaque, options,
                        [&]() -> int {
                          return create_from_index(*index, new_data, new_size, write,
                                                   write_opaque, options);
                        });
}

void kovrel_index_free(kovrel_index* index) { delete index; }

}  // extern "C"
