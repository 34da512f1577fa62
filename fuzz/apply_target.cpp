// SPDX-License-Identifier: MIT
// Fuzz target: the library's applier on arbitrary patch bytes, judged by the
// patch model.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "fuzz_checks.h"
#include "fuzz_targets.h"
#include "kovrel.h"
#include "pair_generator.h"
#include "patch_model.h"

using namespace kovrel;

namespace {

// Byte 13 of a patch, like byte 12 never read (byte 5 of control_stream_size),
// picks the thread count of the second call.
constexpr std::size_t kThreadSelector = 13;

// Output callback of the applier: each call appends its piece to the Bytes behind `opaque`, so the
// vector ends up holding the pieces in call order.
int collect(void* opaque, const void* buf, std::size_t len) {
  const auto* bytes = static_cast<const std::uint8_t*>(buf);
  static_cast<Bytes*>(opaque)->insert(static_cast<Bytes*>(opaque)->end(), bytes, bytes + len);
  return 0;
}

// kovrel_apply_buffers on `threads` threads into *out.
int apply_with(const Bytes& old_data, const std::uint8_t* data, std::size_t size,
               unsigned threads, Bytes* out) {
  kovrel_options* options = kovrel_options_create();
  if (options == nullptr || kovrel_options_set_threads(options, threads) != KOVREL_OK) {
    fuzz_fail("cannot set up the options");
  }
  // The status is returned unjudged, so that the caller can compare two runs. After a refusal *out
  // may hold a partial file; callers compare it only on KOVREL_OK.
  const int status =
      kovrel_apply_buffers(old_data.data(), old_data.size(), data, size, collect, out, options);
  kovrel_options_free(options);
  return status;
}

const std::vector<Bytes>& old_files() {
  // Built once, on the first call, and kept for the life of the process, so an input does not pay
  // for generating the files again.
  static const std::vector<Bytes> files = [] {
    std::vector<Bytes> f;
    for (int i = 0; i < kFuzzOldFileCount; ++i) f.push_back(fuzz_old_file(i));
    return f;
  }();
  return files;
}

}  // namespace

std::vector<std::uint8_t> fuzz_old_file(int index) {
  switch (index) {
    case 0:
      return generate_pair(PairKind::kSmallEdits, 4096, 7).old_data;
    case 1:
      return {};
    case 2:
      return random_bytes(300, 11);
    default:
      return fuzz_exec_file(0);
  }
}

std::vector<std::uint8_t> fuzz_exec_file(std::size_t moved) {
  // An x86-64 ELF head, `moved` filler bytes, then calls to offset 64.
  Bytes out(64 + moved, 0x90);
  // ELF identification: magic, 64-bit, little-endian, version 1. The 62 at offset 18 is the
  // machine number of x86-64.
  const std::uint8_t head[20] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0,
                                 0,    0,   0,   0,   0, 0, 0, 0, 62, 0};
  std::copy(head, head + sizeof head, out.begin());
  std::fill(out.begin() + sizeof head, out.begin() + 64, 0);
  for (int k = 0; k < 617; ++k) {
    // A call's displacement counts from the byte after it, and the call fills the last 5 of these
    // 8 bytes. With `moved` 0 the first record ends at 72, so rel is -8 (F8 FF FF FF); with 64 it
    // ends at 136 and rel is -72. The target stays the same while every displacement changes.
    const std::size_t end = out.size() + 8;
    const auto rel = static_cast<std::uint32_t>(64 - static_cast<std::int64_t>(end));
    const std::uint8_t call[8] = {0x90, 0x90, 0x90, 0xE8, static_cast<std::uint8_t>(rel),
                                  static_cast<std::uint8_t>(rel >> 8),
                                  static_cast<std::uint8_t>(rel >> 16),
                                  static_cast<std::uint8_t>(rel >> 24)};
    out.insert(out.end(), call, call + sizeof call);
  }
  return out;
}

// The status is dropped because libFuzzer gives nonzero returns a meaning of their own.
int fuzz_apply_patch(const std::uint8_t* data, std::size_t size) {
  fuzz_apply_status(data, size);
  return 0;
}

int fuzz_apply_status(const std::uint8_t* data, std::size_t size) {
  // An input too short to hold a selector gets old file 0 and 2 threads. A thread selector of 7
  // gives 2 + 7 % 3 = 3.
  const int which = size > kOldFileSelector ? data[kOldFileSelector] % kFuzzOldFileCount : 0;
  const unsigned threads = 2 + (size > kThreadSelector ? data[kThreadSelector] % 3u : 0u);
  const Bytes& old_data = old_files()[static_cast<std::size_t>(which)];
  // The selectors are high bytes of the control stream's size, which no
  // patch below 4 GiB sets: the patch under test has them cleared.
  Bytes patch(data, data + size);
  if (size > kOldFileSelector) patch[kOldFileSelector] = 0;
  if (size > kThreadSelector) patch[kThreadSelector] = 0;
  // From here on both the applier and the model see the cleared copy, so they judge the same
  // bytes.
  data = patch.data();

  const int free_fd = lowest_free_fd();
  const std::size_t threads_before = running_threads();
  Bytes alone, parallel;
  const int status = apply_with(old_data, data, size, 1, &alone);
  if (apply_with(old_data, data, size, threads, &parallel) != status) {
    fuzz_fail("the status depends on the thread count");
  }
  if (lowest_free_fd() != free_fd) fuzz_fail("the applier left a descriptor open");
  if (!threads_return_to(threads_before)) fuzz_fail("the applier left a thread running");
  if (status != KOVREL_OK && status != KOVREL_ERROR_CORRUPT_PATCH) {
    fuzz_fail("a status other than success or a corrupt patch");
  }

  const PatchModel model = model_apply_patch(old_data, data, size);
  if (status == KOVREL_OK) {
    if (!model.header_ok) fuzz_fail("a patch without a valid header applied");
    if (!model.result.defined) fuzz_fail("applied a patch whose content gives no new file");
    if (alone != model.result.new_data) fuzz_fail("the new file differs from the model's");
    if (parallel != alone) fuzz_fail("the new file depends on the thread count");
  } else if (model.header_ok && model.streams_complete && model.result.defined) {
    // A refusal is a finding only when all three conditions hold; with a damaged stream the
    // applier may refuse even if the model could build a file.
    fuzz_fail("refused a patch whose streams are whole and whose content applies");
  }
  return status;
}
