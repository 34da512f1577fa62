// SPDX-License-Identifier: MIT
// The creation engine behind kovrel_create: suffix sort, delta scan into a
// sink that builds the three compressed streams while the scan runs, then one
// forward pass of header and streams to the caller's write callback.
#include "create_patch.h"

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "library_options.h"
#include "patch_format.h"
#include "best_patch.h"
#include "bzip2_blocks.h"
#include "checksum_writer.h"
#include "error_record.h"
#include "growing_buffer.h"
#include "delta_scan.h"
#include "exec_choice.h"
#include "format2.h"
#include "format2_writer.h"
#include "identical_scan.h"
#include "memory_pages.h"
#include "segmented_index.h"
#include "suffix_array.h"
#include "triple_streams.h"
#include "windowed_create.h"

namespace kovrel {

namespace {

// Compressors at work at once beside the scan: enough to keep up with it,
// few enough to keep their memory (up to about 10 MB each) within bounds.
constexpr unsigned kMaxCompressors = 3;

// New files smaller than this are compared and compressed faster by the
// calling thread alone. Measured on prefixes of four corpus pairs (binaries,
// a .deb, JavaScript, a tar) on 15 cores, all threads against one: 1.2 to 8
// times slower below 256 KiB, 0.8 to 1.3 at 512 KiB to 2 MiB, 0.35 to 0.9
// at 4 MiB; the cut sits where the pairs begin to gain.
constexpr std::int64_t kThreadedCreateFrom = std::int64_t{1} << 20;

using WorkersOwner = std::unique_ptr<BzWorkers, void (*)(BzWorkers*)>;

// What the sink needs: the streams the triples go to, and progress.
struct SinkState {
  TripleStreams* streams;
  ProgressReporter* progress;
  kovrel_status status = KOVREL_OK;
};

bool put_triples(void* context, const ControlTriple* triples, std::size_t count) {
  auto* s = static_cast<SinkState*>(context);
  for (std::size_t i = 0; i < count; ++i) {
    const kovrel_status st = s->streams->add(triples[i]);
    if (st != KOVREL_OK) {
      s->status = st;
      return false;
    }
  }
  if (!progress_update(s->progress, static_cast<std::uint64_t>(s->streams->new_pos()))) {
    s->status = KOVREL_ERROR_CANCELLED;
    return false;
  }
  return true;
}

// Hands buf[0..len) to the callback in pieces, reporting progress between.
kovrel_status write_piece(const std::uint8_t* buf, std::size_t len, std::uint64_t* written,
                          kovrel_write_fn write, void* opaque, ProgressReporter* progress) {
  constexpr std::size_t kPiece = 1 << 20;
  for (std::size_t at = 0; at < len;) {
    const std::size_t n = std::min(kPiece, len - at);
    if (write(opaque, buf + at, n) != 0) return KOVREL_ERROR_WRITE;
    at += n;
    *written += n;
    if (!progress_update(progress, *written)) return KOVREL_ERROR_CANCELLED;
  }
  return KOVREL_OK;
}

// Hands the header and the finished streams to `write`; refuses a patch whose
// header fields would pass the limit (KOVREL_ERROR_TOO_LARGE, nothing
// written).
kovrel_status write_streams(const std::vector<std::uint8_t> streams[kPatchStreamCount],
                            std::int64_t new_size,
                            kovrel_write_fn write, void* write_opaque,
                            ProgressReporter* progress);

// Bytes of the suffix array memory of an old file of old_size bytes.
std::size_t suffix_array_bytes(std::int64_t old_size) {
  return static_cast<std::size_t>(suffix_array_entries(old_size)) * sizeof(std::int32_t);
}

// The scan's triples to format 2's coder.
bool code_triples(void* context, const ControlTriple* triples, std::size_t count) {
  return static_cast<Format2Coder*>(context)->take(triples, count);
}

// The format-2 patch: the same scan, its triples coded by format 2's back
// end on every thread (`coders`), `identical` the one triple of equal files.
// With `best`, also the candidate of the smallest-patch mode (whole-file
// index only) whose quick coding is the smallest (the earlier on a tie),
// coded in full and kept where smaller.
kovrel_status create_format2(const ScanInputs& in, const ControlTriple* identical,
                             unsigned coders, unsigned scan_threads, bool best,
                             const Format2Transform* transform, kovrel_write_fn write,
                             void* write_opaque, ProgressReporter* progress) {
  const Format2Inputs inputs{in.old_data, in.old_size, in.new_data, in.new_size, transform};
  // Equal files need no parallel decoding: larger blocks, fewer entries.
  const std::uint64_t block_size =
      identical != nullptr                 ? kMaxBlockSize
      : kovrel::format2_block_size != nullptr ? std::clamp<std::uint64_t>(
                                                    kovrel::format2_block_size(), 32, kMaxBlockSize)
                                              : kFormat2BlockSize;
  std::vector<std::uint8_t> patch;
  kovrel_status st = KOVREL_OK;
  {
    // The blocks are coded beside the scan, as it closes them.
    Format2Coder coder(inputs, block_size, coders);
    if (identical != nullptr) {
      coder.take(identical, 1);
    } else {
      if (!progress_begin(progress, KOVREL_STAGE_SCAN, static_cast<std::uint64_t>(in.new_size))) {
        return KOVREL_ERROR_CANCELLED;
      }
      const ScanStatus scanned =
          delta_scan(in.old_data, in.old_size, in.sa, in.new_data, in.new_size, scan_threads,
                     TripleSink{code_triples, &coder}, in.index);
      // A refused triple is the coder's to report.
      if (scanned == ScanStatus::kNoMemory) return KOVREL_ERROR_NO_MEMORY;
      if (!progress_update(progress, static_cast<std::uint64_t>(in.new_size))) {
        return KOVREL_ERROR_CANCELLED;
      }
    }
    st = coder.finish(progress, &patch);
  }
  if (st != KOVREL_OK) return st;
  if (best && identical == nullptr && in.index == nullptr && in.new_size > 0) {
    std::vector<std::vector<ControlTriple>> candidates;
    st = best_candidate_triples(in, scan_threads, &candidates);
    if (st != KOVREL_OK) return st;
    // Each candidate ranked by a quick coding; only the best so ranked is
    // coded in full (coding them all took biome-bin 23 times the classic
    // default's time), kept where it beats the plain scan's patch.
    Format2Inputs quick = inputs;
    quick.estimate = true;
    std::size_t chosen = 0;
    std::size_t chosen_size = SIZE_MAX;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
      std::vector<std::uint8_t> estimate;
      st = make_format2(quick, candidates[k], block_size, coders, progress, &estimate);
      if (st != KOVREL_OK) return st;
      if (estimate.size() < chosen_size) {
        chosen = k;
        chosen_size = estimate.size();
      }
    }
    if (!candidates.empty()) {
      std::vector<std::uint8_t> other;
      st = make_format2(inputs, candidates[chosen], block_size, coders, progress, &other);
      if (st != KOVREL_OK) return st;
      if (other.size() < patch.size()) patch = std::move(other);
    }
  }
  return write_format2(patch, write, write_opaque, progress);
}

}  // namespace

LargeArray<std::int32_t> allocate_suffix_array(std::int64_t old_size) {
  return allocate_large_array<std::int32_t>(
      static_cast<std::size_t>(suffix_array_entries(old_size)));
}

LargeArray<std::int32_t> take_suffix_array(std::int64_t old_size,
                                           const kovrel_options* options) {
  if (options != nullptr && options->reserved_old_size == static_cast<std::size_t>(old_size)) {
    if (void* memory = options->reserved.exchange(nullptr)) {
      return LargeArray<std::int32_t>(static_cast<std::int32_t*>(memory),
                                      LargeArrayDeleter{suffix_array_bytes(old_size)});
    }
  }
  return allocate_suffix_array(old_size);
}

kovrel_status sort_old_file(const std::uint8_t* old_data, std::int64_t old_size,
                            std::int32_t* sa, unsigned threads, ProgressReporter* progress,
                            SortedOldFile* sorted) {
  sorted->data = old_data;
  sorted->size = old_size;
  sorted->sa = sa;
  sorted->layout = index_layout(old_size);
  // The sort's first touches of the array would fault it in on one
  // thread; all of them do it at once.
  populate_pages(sa, static_cast<std::size_t>(suffix_array_entries(old_size)) * sizeof *sa,
                 threads);
  if (sorted->layout.segmented) {
    return build_segmented_index(old_data, old_size, sa, threads, &sorted->segments)
               ? KOVREL_OK
               : KOVREL_ERROR_NO_MEMORY;
  }
  // The sort reports its progress through the stage and stops when asked.
  const SortMonitor monitor{
      [](void* reporter, std::uint64_t done) {
        return progress_update(static_cast<ProgressReporter*>(reporter), done);
      },
      progress,
      [](void* reporter) { return progress_poll(static_cast<ProgressReporter*>(reporter)); }};
  const SortResult result =
      build_suffix_array(old_data, static_cast<std::int32_t>(old_size), sa, threads, &monitor);
  if (!result) {
    return result.outcome() == SortResult::kCancelled ? KOVREL_ERROR_CANCELLED
                                                      : KOVREL_ERROR_NO_MEMORY;
  }
  // For a new file larger than one window, searched through the windows.
  single_segment_index(old_size, sa, sorted->layout, &sorted->segments);
  return KOVREL_OK;
}

bool collapse_input_pages(const std::uint8_t* data, std::int64_t size,
                          ProgressReporter* progress) {
  // The search reads the old bytes at random and the new ones nearly so.
  // Copying small pages into huge ones reports nothing, so the callback is
  // asked between the pieces whether to go on.
  auto keep_going = [](void* reporter) {
    return progress_poll(static_cast<ProgressReporter*>(reporter));
  };
  return collapse_to_huge_pages(data, static_cast<std::size_t>(size), keep_going, progress);
}

kovrel_status create_patch(const std::uint8_t* old_data, std::int64_t old_size,
                           std::int32_t* sa, const std::uint8_t* new_data,
                           std::int64_t new_size, kovrel_write_fn write, void* write_opaque,
                           const kovrel_options* options) {
  ProgressReporter progress{options};
  if (!progress_begin(&progress, KOVREL_STAGE_SORT, static_cast<std::uint64_t>(old_size))) {
    return KOVREL_ERROR_CANCELLED;
  }
  // Identical files mostly need no suffix array: their one triple is known.
  ControlTriple identical;
  const bool known = scan_identical_files(old_data, old_size, new_data, new_size, &identical);
  // Format 2 of executables: both files transformed (copies of both held
  // to the end), sorted, scanned and coded in that form.
  TransformedPair pair;
  if (!known && options != nullptr && options->format == KOVREL_FORMAT_2) {
    const kovrel_status st =
        plan_exec_transform(old_data, static_cast<std::uint64_t>(old_size), new_data,
                            static_cast<std::uint64_t>(new_size),
                            new_size < kThreadedCreateFrom ? 1 : resolve_threads(options), &pair);
    if (st != KOVREL_OK) return st;
    if (pair.fields.id != 0) {
      old_data = pair.old_data.get();
      new_data = pair.new_data.get();
    }
  }
  SortedOldFile sorted;
  sorted.data = old_data;
  sorted.size = old_size;
  sorted.sa = sa;
  if (!known) {
    if (!collapse_input_pages(old_data, old_size, &progress) ||
        !collapse_input_pages(new_data, new_size, &progress)) {
      return KOVREL_ERROR_CANCELLED;
    }
    // The sort decides by the old file's size itself.
    const kovrel_status st =
        sort_old_file(old_data, old_size, sa, resolve_threads(options), &progress, &sorted);
    if (st != KOVREL_OK) return st;
  }
  if (!progress_update(&progress, static_cast<std::uint64_t>(old_size))) {
    return KOVREL_ERROR_CANCELLED;
  }
  return scan_sorted(sorted, known ? &identical : nullptr, new_data, new_size, write,
                     write_opaque, options, &progress, pair.fields.id != 0 ? &pair.fields : nullptr);
}

kovrel_status scan_sorted(const SortedOldFile& sorted, const ControlTriple* identical,
                          const std::uint8_t* new_data, std::int64_t new_size,
                          kovrel_write_fn write, void* write_opaque,
                          const kovrel_options* options, ProgressReporter* progress,
                          const Format2Transform* transform) {
  const std::uint8_t* const old_data = sorted.data;
  const std::int64_t old_size = sorted.size;
  const std::int32_t* const sa = sorted.sa;
  // The scan and the compressors work on the new file.
  const unsigned threads = new_size < kThreadedCreateFrom ? 1 : resolve_threads(options);
  const SegmentedIndex* searched = nullptr;
  if (identical == nullptr &&
      (sorted.layout.segmented || new_size > sorted.layout.window_len)) {
    searched = &sorted.segments;
  }

  if (options != nullptr && options->format == KOVREL_FORMAT_2) {
    return create_format2(ScanInputs{old_data, old_size, sa, new_data, new_size, nullptr,
                                     nullptr, searched},
                          identical, resolve_threads(options), threads,
                          resolve_effort(options) == KOVREL_EFFORT_BEST, transform, write,
                          write_opaque, progress);
  }

  std::vector<std::uint8_t> streams[kPatchStreamCount];
  if (resolve_effort(options) == KOVREL_EFFORT_BEST && searched == nullptr) {
    const kovrel_status st = make_smallest_streams(
        ScanInputs{old_data, old_size, sa, new_data, new_size}, threads, progress, streams);
    if (st != KOVREL_OK) return st;
    return write_streams(streams, new_size, write, write_opaque, progress);
  }

  if (!progress_begin(progress, KOVREL_STAGE_SCAN, static_cast<std::uint64_t>(new_size))) {
    return KOVREL_ERROR_CANCELLED;
  }
  // One thread: everything in order on this one, the oracle of the rest.
  WorkersOwner workers = start_bz_workers(threads > 1 ? std::min(threads, kMaxCompressors) : 0);
  if (!workers) return KOVREL_ERROR_NO_MEMORY;
  {
    TripleStreams parts(old_data, old_size, new_data, new_size, workers.get());
    if (parts.status() != KOVREL_OK) return parts.status();
    SinkState sink{&parts, progress};
    const ScanStatus scanned =
        identical != nullptr
            ? (put_triples(&sink, identical, 1) ? ScanStatus::kDone : ScanStatus::kStopped)
            : delta_scan(old_data, old_size, sa, new_data, new_size, threads,
                         TripleSink{put_triples, &sink}, searched, sorted.aids);
    if (scanned == ScanStatus::kNoMemory) return KOVREL_ERROR_NO_MEMORY;
    if (sink.status != KOVREL_OK) return sink.status;
    if (scanned != ScanStatus::kDone || parts.new_pos() != new_size) return KOVREL_ERROR_INTERNAL;
    const kovrel_status st = parts.finish(streams);
    if (st != KOVREL_OK) return st;
  }
  workers.reset();
  return write_streams(streams, new_size, write, write_opaque, progress);
}

namespace {

kovrel_status write_streams(const std::vector<std::uint8_t> streams[kPatchStreamCount],
                            std::int64_t new_size,
                            kovrel_write_fn write, void* write_opaque,
                            ProgressReporter* progress) {
  // The header records the sizes of the control and diff streams in 63-bit
  // fields and the reader finds the extra stream by their sum, so the diff
  // stream must end within the first 2^63 - 1 bytes; the extra stream's
  // length is recorded nowhere and not limited. new_size is below the limit
  // by the input check. The sizes are of streams in memory, so their sum
  // cannot overflow.
  const std::int64_t limit = kovrel::patch_field_limit != nullptr
                                 ? std::clamp<std::int64_t>(kovrel::patch_field_limit(), 0, INT64_MAX)
                                 : INT64_MAX;
  const auto control_size = static_cast<std::int64_t>(streams[kControlStream].size());
  const auto diff_size = static_cast<std::int64_t>(streams[kDiffStream].size());
  if (static_cast<std::int64_t>(kHeaderSize) + control_size + diff_size > limit) {
    return KOVREL_ERROR_TOO_LARGE;
  }
  std::uint8_t header[kHeaderSize];
  encode_header(PatchHeader{control_size, diff_size, new_size}, header);

  const std::uint64_t total = kHeaderSize + streams[kControlStream].size() +
                              streams[kDiffStream].size() + streams[kExtraStream].size();
  if (!progress_begin(progress, KOVREL_STAGE_WRITE, total)) return KOVREL_ERROR_CANCELLED;
  std::uint64_t written = 0;
  kovrel_status st = write_piece(header, kHeaderSize, &written, write, write_opaque, progress);
  for (int i = 0; i < kPatchStreamCount && st == KOVREL_OK; ++i) {
    st = write_piece(streams[i].data(), streams[i].size(), &written, write, write_opaque,
                     progress);
  }
  return st;
}

void release_reserved_suffix_array(void* memory, std::size_t old_size) {
  LargeArray<std::int32_t>(
      static_cast<std::int32_t*>(memory),
      LargeArrayDeleter{suffix_array_bytes(static_cast<std::int64_t>(old_size))});
}

bool valid_input(const std::uint8_t* data, std::size_t size) {
  return data != nullptr || size == 0;
}

}  // namespace

}  // namespace kovrel

using namespace kovrel;

extern "C" {

int kovrel_create(const uint8_t* old_data, size_t old_size, const uint8_t* new_data,
                  size_t new_size, kovrel_write_fn write, void* write_opaque,
                  const kovrel_options* options) {
  if (!valid_input(old_data, old_size) || !valid_input(new_data, new_size) || write == nullptr) {
    return record_failure(KOVREL_ERROR_INVALID_ARGUMENT);
  }
  // A memory limit makes the windowed creation, which takes any size.
  if (options != nullptr && options->memory_limit != 0) {
    return create_windowed_from_memory(old_data, old_size, new_data, new_size, write,
                                       write_opaque, options);
  }
  if (old_size > static_cast<std::size_t>(kMaxFileSize) ||
      new_size > static_cast<std::size_t>(kMaxFileSize)) {
    return record_failure(KOVREL_ERROR_TOO_LARGE);
  }
  const auto old_n = static_cast<std::int64_t>(old_size);
  return create_checked(
      old_data, old_size, new_data, new_size, write, write_opaque, options, [&]() -> int {
        LargeArray<std::int32_t> sa = take_suffix_array(old_n, options);
        if (!sa) return KOVREL_ERROR_NO_MEMORY;
        return create_patch(old_data, old_n, sa.get(), new_data,
                            static_cast<std::int64_t>(new_size), write, write_opaque, options);
      });
}

int kovrel_create_to_buffer(const uint8_t* old_data, size_t old_size, const uint8_t* new_data,
                            size_t new_size, uint8_t** patch, size_t* patch_size,
                            const kovrel_options* options) {
  if (patch == nullptr || patch_size == nullptr) {
    return record_failure(KOVREL_ERROR_INVALID_ARGUMENT);
  }
  *patch = nullptr;
  *patch_size = 0;
  GrowingBuffer buffer;
  int st = kovrel_create(old_data, old_size, new_data, new_size, append_to_buffer, &buffer,
                         options);
  // The only way the buffer's callback fails is a failed allocation.
  if (st == KOVREL_ERROR_WRITE) st = record_failure(KOVREL_ERROR_NO_MEMORY);
  if (st != KOVREL_OK) {
    std::free(buffer.data);
    return st;
  }
  *patch = buffer.data;
  *patch_size = buffer.size;
  return KOVREL_OK;
}

void kovrel_free(void* buffer) { std::free(buffer); }

int kovrel_options_reserve_memory(kovrel_options* options, size_t old_size) {
  if (options == nullptr) return record_failure(KOVREL_ERROR_INVALID_ARGUMENT);
  if (old_size > static_cast<std::size_t>(kMaxFileSize)) {
    return record_failure(KOVREL_ERROR_TOO_LARGE, KOVREL_ROLE_OLD);
  }
  if (void* old = options->reserved.exchange(nullptr)) {
    options->release_reserved(old, options->reserved_old_size);
  }
  LargeArray<std::int32_t> sa = allocate_suffix_array(static_cast<std::int64_t>(old_size));
  if (!sa) return record_failure(KOVREL_ERROR_NO_MEMORY, KOVREL_ROLE_OLD, ENOMEM);
  options->reserved_old_size = old_size;
  options->release_reserved = release_reserved_suffix_array;
  options->reserved.store(sa.release());
  return KOVREL_OK;
}

}  // extern "C"
