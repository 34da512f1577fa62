// SPDX-License-Identifier: MIT
// The three streams of a classic patch fed triple by triple: each triple's
// fields to the control stream, its diff run (new minus old bytes) to the
// diff stream, its extra run to the extra stream.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "bzip2_blocks.h"
#include "kovrel.h"
#include "patch_format.h"

namespace kovrel {

class TripleStreams {
 public:
  // Streams of block size kBzBlockSize on `workers` (not null, outliving
  // this) for triples of old_data[0..old_size) against new_data[0..new_size).
  // status() is KOVREL_ERROR_NO_MEMORY when they could not be had.
  TripleStreams(const std::uint8_t* old_data, std::int64_t old_size,
                const std::uint8_t* new_data, std::int64_t new_size, BzWorkers* workers);

  // Takes a triple's fields and diff run, and leaves its extra run to
  // add_extra. A triple that would leave either file is the caller's fault:
  // refused with KOVREL_ERROR_INTERNAL rather than read out of bounds.
  kovrel_status add_head(const ControlTriple& t);
  // The next `len` bytes of the extra run (all of it, or a piece).
  kovrel_status add_extra(std::int64_t len);
  // add_head and all of the extra run.
  kovrel_status add(const ControlTriple& t) {
    const kovrel_status st = add_head(t);
    return st == KOVREL_OK ? add_extra(t.extra_len) : st;
  }

  // The new position reached: where the next diff run or extra byte begins.
  std::int64_t new_pos() const { return new_pos_; }
  // Compressed bytes the streams hold so far, which only grows.
  std::size_t output_size() const;
  // KOVREL_OK until a call failed; the first failure sticks.
  kovrel_status status() const { return status_; }

  // Ends the streams into out[0..2] (control, diff, extra) once the triples
  // tiled the new file (KOVREL_ERROR_INTERNAL otherwise).
  kovrel_status finish(std::vector<std::uint8_t> out[3]);

 private:
  kovrel_status fail(kovrel_status st);

  const std::uint8_t* old_data_;
  std::int64_t old_size_;
  const std::uint8_t* new_data_;
  std::int64_t new_size_;
  std::int64_t new_pos_ = 0;
  std::int64_t old_pos_ = 0;
  std::unique_ptr<BzStream, void (*)(BzStream*)> parts_[3] = {
      {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}};
  std::unique_ptr<std::uint8_t[]> chunk_;  // diff bytes are formed here
  kovrel_status status_ = KOVREL_OK;
};

}  // namespace kovrel
