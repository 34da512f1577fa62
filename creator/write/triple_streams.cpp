// SPDX-License-Identifier: MIT
// The three streams of a classic patch fed triple by triple.
#include "triple_streams.h"

#include <algorithm>
#include <new>

namespace kovrel {

namespace {

// Diff bytes are formed and compressed this many at a time.
constexpr std::size_t kChunkBytes = 1 << 16;

}  // namespace

TripleStreams::TripleStreams(const std::uint8_t* old_data, std::int64_t old_size,
                             const std::uint8_t* new_data, std::int64_t new_size,
                             BzWorkers* workers)
    : old_data_(old_data), old_size_(old_size), new_data_(new_data), new_size_(new_size) {
  for (auto& part : parts_) part = open_bz_stream(workers, kBzBlockSize);
  chunk_.reset(new (std::nothrow) std::uint8_t[kChunkBytes]);
  // A constructor returns nothing, so a failed allocation is kept in status_, which add_head,
  // add_extra and finish test before they touch a stream or chunk_.
  if (!parts_[0] || !parts_[1] || !parts_[2] || !chunk_) status_ = KOVREL_ERROR_NO_MEMORY;
}

kovrel_status TripleStreams::fail(kovrel_status st) {
  if (status_ == KOVREL_OK) status_ = st;
  return status_;
}

kovrel_status TripleStreams::add_head(const ControlTriple& t) {
  if (status_ != KOVREL_OK) return status_;
  const std::int64_t diff_len = t.diff_len;
  const std::int64_t extra_len = t.extra_len;
  // Lengths are compared with what remains, not added up, so huge values cannot overflow. With 10
  // new bytes left, diff_len 8 and extra_len 3 are refused, as 3 > 2. The preceding old_seek went
  // unchecked, so old_pos_ may be outside the old file here.
  if (diff_len < 0 || extra_len < 0 || diff_len > new_size_ - new_pos_ ||
      extra_len > new_size_ - new_pos_ - diff_len || old_pos_ < 0 ||
      diff_len > old_size_ - old_pos_) {
    return fail(KOVREL_ERROR_INTERNAL);
  }
  std::uint8_t fields[kTripleSize];
  encode_triple(t, fields);
  BzStatus rc = bz_stream_write(parts_[0].get(), fields, kTripleSize);
  const std::uint8_t* np = new_data_ + new_pos_;
  const std::uint8_t* op = old_data_ + old_pos_;
  // A diff_len of 150000 goes out as 65536, 65536 and 18928 bytes; zero writes nothing.
  for (std::int64_t done = 0; done < diff_len && rc == BzStatus::kOk;) {
    const auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(diff_len - done, static_cast<std::int64_t>(kChunkBytes)));
    // The difference wraps modulo 256: new 3 minus old 5 is stored as 254, and adding 5 back gives
    // 3.
    for (std::size_t i = 0; i < n; ++i) chunk_[i] = static_cast<std::uint8_t>(np[i] - op[i]);
    rc = bz_stream_write(parts_[1].get(), chunk_.get(), n);
    np += n;
    op += n;
    done += static_cast<std::int64_t>(n);
  }
  if (rc != BzStatus::kOk) return fail(status_of(rc));
  new_pos_ += diff_len;
  // From 20, a diff_len of 10 and an old_seek of -4 lead to 26.
  old_pos_ += diff_len + t.old_seek;
  return KOVREL_OK;
}

kovrel_status TripleStreams::add_extra(std::int64_t len) {
  if (status_ != KOVREL_OK) return status_;
  // Only the file's end is checked: pieces must sum to the triple's extra_len before the next
  // add_head, or its diff run starts at the wrong new byte.
  if (len < 0 || len > new_size_ - new_pos_) return fail(KOVREL_ERROR_INTERNAL);
  if (len == 0) return KOVREL_OK;
  const BzStatus rc =
      bz_stream_write(parts_[2].get(), new_data_ + new_pos_, static_cast<std::size_t>(len));
  if (rc != BzStatus::kOk) return fail(status_of(rc));
  new_pos_ += len;
  return KOVREL_OK;
}

std::size_t TripleStreams::output_size() const {
  return bz_stream_output_size(parts_[0].get()) + bz_stream_output_size(parts_[1].get()) +
         bz_stream_output_size(parts_[2].get());
}

kovrel_status TripleStreams::finish(std::vector<std::uint8_t> out[3]) {
  if (status_ != KOVREL_OK) return status_;
  // Earlier checks keep new_pos_ from passing new_size_, so a mismatch means triples are lacking.
  if (new_pos_ != new_size_) return fail(KOVREL_ERROR_INTERNAL);
  for (int i = 0; i < 3; ++i) {
    const kovrel_status st = status_of(bz_stream_finish(parts_[i].get(), &out[i]));
    // Earlier elements of out may already be filled, so out counts only on KOVREL_OK.
    if (st != KOVREL_OK) return fail(st);
  }
  return KOVREL_OK;
}

}  // namespace kovrel
