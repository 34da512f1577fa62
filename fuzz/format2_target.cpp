// SPDX-License-Identifier: MIT
// Fuzz target: the library's format-2 reader on arbitrary patch bytes. The
// check values would stop nearly every mutation at the table, so byte 0 of
// the input asks for them to be recomputed over the mutated bytes first:
// then the codecs, the triples and the digests' verdicts are reached.
#include <cstring>
#include <vector>

#include "checksum_trailer.h"
#include "format2.h"
#include "fuzz_checks.h"
#include "fuzz_targets.h"
#include "kovrel.h"

using namespace kovrel;

namespace {

using Bytes = std::vector<std::uint8_t>;

int collect(void* opaque, const void* buf, std::size_t len) {
  const auto* bytes = static_cast<const std::uint8_t*>(buf);
  static_cast<Bytes*>(opaque)->insert(static_cast<Bytes*>(opaque)->end(), bytes, bytes + len);
  return 0;
}

int apply_with(const Bytes& old_data, const Bytes& patch, unsigned threads, Bytes* out) {
  kovrel_options* options = kovrel_options_create();
  if (options == nullptr || kovrel_options_set_threads(options, threads) != KOVREL_OK) {
    fuzz_fail("cannot set up the options");
  }
  const int status = kovrel_apply_buffers(old_data.data(), old_data.size(), patch.data(),
                                          patch.size(), collect, out, options);
  kovrel_options_free(options);
  return status;
}

// Rewrites the table check and the blocks check of `patch` to match its
// bytes, where its header and table parse.
void fix_checks(Bytes* patch) {
  Format2Header h;
  std::size_t fixed = 0;
  if (!decode_format2_header(patch->data(), patch->size(), &h, &fixed)) return;
  VarintReader in{patch->data(), patch->size(), fixed};
  for (std::uint64_t k = 0; k < h.block_count; ++k) {
    Format2Block b;
    if (!decode_format2_block(&in, h, &b)) return;
  }
  if (patch->size() - in.pos < 2 * kFormat2CheckSize) return;
  std::uint8_t digest[kDigestSize];
  if (!sha256(patch->data(), in.pos, digest)) fuzz_fail("no digest");
  std::memcpy(patch->data() + in.pos, digest, kFormat2CheckSize);
  const std::size_t blocks = in.pos + 2 * kFormat2CheckSize;
  if (!sha256(patch->data() + blocks, patch->size() - blocks, digest)) fuzz_fail("no digest");
  std::memcpy(patch->data() + in.pos + kFormat2CheckSize, digest, kFormat2CheckSize);
}

// The old file whose size the header names, among the apply target's.
Bytes old_file_for(const Bytes& patch) {
  Format2Header h;
  std::size_t fixed = 0;
  if (decode_format2_header(patch.data(), patch.size(), &h, &fixed)) {
    for (int i = 0; i < kFuzzOldFileCount; ++i) {
      Bytes f = fuzz_old_file(i);
      if (f.size() == h.old_size) return f;
    }
  }
  return fuzz_old_file(0);
}

}  // namespace

int fuzz_format2(const std::uint8_t* data, std::size_t size) {
  // Classic patches are the apply target's.
  if (size == 0 || !has_format2_magic(data + 1, size - 1)) return 0;
  Bytes patch(data + 1, data + size);
  if ((data[0] & 1) != 0) fix_checks(&patch);
  const unsigned threads = 2 + (data[0] >> 1) % 3u;
  const Bytes old_data = old_file_for(patch);

  const int free_fd = lowest_free_fd();
  const std::size_t threads_before = running_threads();
  Bytes alone, parallel;
  const int status = apply_with(old_data, patch, 1, &alone);
  const int status_parallel = apply_with(old_data, patch, threads, &parallel);
  if (status != KOVREL_OK && status != KOVREL_ERROR_CORRUPT_PATCH &&
      status != KOVREL_ERROR_WRONG_OLD_FILE) {
    fuzz_fail("unexpected status");
  }
  if (status != status_parallel || (status == KOVREL_OK && alone != parallel)) {
    fuzz_fail("one thread and several disagree");
  }
  if (status == KOVREL_OK) {
    Format2Header h;
    std::size_t fixed = 0;
    std::uint8_t digest[kDigestSize];
    if (!decode_format2_header(patch.data(), patch.size(), &h, &fixed) ||
        !sha256(alone.data(), alone.size(), digest) ||
        std::memcmp(digest, h.new_sha256, kDigestSize) != 0) {
      fuzz_fail("an accepted patch gave bytes other than its new digest's");
    }
  }
  if (lowest_free_fd() != free_fd) fuzz_fail("a descriptor was left open");
  if (!threads_return_to(threads_before)) fuzz_fail("a thread was left running");
  return 0;
}
