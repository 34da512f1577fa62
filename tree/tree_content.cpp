// SPDX-License-Identifier: MIT
// LZMA2 content units: the table's codec and one unit's stream. The reader
// trusts no count or size of the table until it adds up.
#include "tree_content.h"

#include <lzma.h>

namespace kovrel::tree {
namespace {

// Turns unit and stage tables into varint bytes and back, and runs one unit at a time through
// liblzma's raw LZMA2 coder. The encoders put an eight-byte length before the varints, while the
// decoders take the varints alone. A decoded unit table still has to pass units_within before its
// dictionary ranges can be cut from the old side. Coding and decoding a unit share one filter
// setup, so both sides must pass the same dictionary bytes. When a decoder returns false, its
// output may be partly written.
void put_varint(std::vector<std::uint8_t>* out, std::uint64_t v) {
  while (v >= 0x80) {
    // Low seven bits go first, and the high bit says that more follow: 300 becomes AC 02.
    out->push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<std::uint8_t>(v));
}

bool get_varint(std::span<const std::uint8_t> in, std::size_t* at, std::uint64_t* v) {
  *v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (*at >= in.size()) return false;
    const std::uint8_t b = in[(*at)++];
    // Nine bytes carry 63 bits, so a tenth may add only the top bit; a larger value would overflow
    // or ask for an eleventh byte.
    if (shift == 63 && b > 1) return false;
    *v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// The unit's filter: LZMA2 with a dictionary of the whole window, so that
// every byte of the preset dictionary and of the unit stays in reach;
// pb = 0 and lp = 0 as for text, whose bytes align to nothing. The encoder
// searches as preset 9e does (the reader needs only the dictionary).
bool unit_filters(std::span<const std::uint8_t> dict, std::uint64_t new_size,
                  lzma_options_lzma* options, lzma_filter filters[2]) {
  // liblzma returns true here on failure. The preset fills every field, so it has to run before
  // the overrides below.
  if (lzma_lzma_preset(options, 9 | LZMA_PRESET_EXTREME)) return false;
  const std::uint64_t window = dict.size() + new_size;
  // liblzma accepts no dictionary under 4096 bytes, so a window of 1500 is raised to that. For
  // units that passed decode_unit_table, the 64 MiB cap keeps the cast from truncating.
  options->dict_size = static_cast<std::uint32_t>(window < 4096 ? 4096 : window);
  options->lc = 3;
  options->lp = 0;
  options->pb = 0;
  options->preset_dict = dict.empty() ? nullptr : dict.data();
  options->preset_dict_size = static_cast<std::uint32_t>(dict.size());
  // The filter only points at the options, and they at the dictionary, so both must outlive the
  // coding call.
  filters[0] = lzma_filter{LZMA_FILTER_LZMA2, options};
  filters[1] = lzma_filter{LZMA_VLI_UNKNOWN, nullptr};
  return true;
}

}  // namespace

std::vector<std::uint8_t> encode_unit_table(const std::vector<ContentUnit>& units) {
  std::vector<std::uint8_t> table;
  put_varint(&table, units.size());
  for (const ContentUnit& u : units) {
    put_varint(&table, u.new_size);
    put_varint(&table, u.dict_start);
    put_varint(&table, u.dict_size);
    put_varint(&table, u.packed_size);
  }
  std::vector<std::uint8_t> out(8);
  // The length is little-endian: a table of 300 bytes starts 2C 01, then six zeros.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(table.size() >> (8 * i));
  out.insert(out.end(), table.begin(), table.end());
  return out;
}

bool decode_unit_table(std::span<const std::uint8_t> table, std::uint64_t new_size,
                       std::uint64_t payload_size, std::vector<ContentUnit>* units) {
  std::size_t at = 0;
  std::uint64_t count = 0;
  // Four varints a unit, each at least a byte.
  if (!get_varint(table, &at, &count) || count > (table.size() - at) / 4) return false;
  // The count is already bounded by the table's bytes, so a tiny table cannot force a huge
  // allocation.
  units->assign(static_cast<std::size_t>(count), ContentUnit{});
  std::uint64_t new_left = new_size;
  std::uint64_t packed_left = payload_size;
  for (ContentUnit& u : *units) {
    if (!get_varint(table, &at, &u.new_size) || !get_varint(table, &at, &u.dict_start) ||
        !get_varint(table, &at, &u.dict_size) || !get_varint(table, &at, &u.packed_size)) {
      return false;
    }
    // Comparing with what is left, rather than summing, avoids wraparound: with 10 new bytes,
    // units of 6 and 5 fail because 5 exceeds the remaining 4. The test of new_size against the
    // cap must precede the subtraction from it.
    if (u.new_size == 0 || u.new_size > new_left || u.packed_size > packed_left ||
        u.new_size > kMaxUnitWindow || u.dict_size > kMaxUnitWindow - u.new_size) {
      return false;
    }
    new_left -= u.new_size;
    packed_left -= u.packed_size;
  }
  return at == table.size() && new_left == 0 && packed_left == 0;
}

std::vector<std::uint8_t> encode_stages_table(const TwoStages& stages) {
  std::vector<std::uint8_t> table;
  put_varint(&table, stages.first_format);
  put_varint(&table, stages.second_format);
  put_varint(&table, stages.first_size);
  put_varint(&table, stages.second_files.size());
  for (std::size_t k = 0; k < stages.second_files.size(); ++k) {
    // Files 2, 3, 7 are stored as 2, 0, 3. The list must be strictly increasing, or the
    // subtraction wraps.
    put_varint(&table, k == 0 ? stages.second_files[0]
                              : stages.second_files[k] - stages.second_files[k - 1] - 1);
  }
  std::vector<std::uint8_t> out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(table.size() >> (8 * i));
  out.insert(out.end(), table.begin(), table.end());
  return out;
}

bool decode_stages_table(std::span<const std::uint8_t> table, std::uint64_t rest,
                         std::uint64_t stream_files, TwoStages* stages) {
  std::size_t at = 0;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::uint64_t count = 0;
  if (!get_varint(table, &at, &first) || !get_varint(table, &at, &second) ||
      !get_varint(table, &at, &stages->first_size) || !get_varint(table, &at, &count)) {
    return false;
  }
  // Each file number takes at least a byte, so the bytes left bound the count as well.
  if (first < 1 || first > 2 || second < 1 || second > 2 || stages->first_size > rest ||
      count == 0 || count > stream_files || count > table.size() - at) {
    return false;
  }
  stages->first_format = static_cast<std::uint32_t>(first);
  stages->second_format = static_cast<std::uint32_t>(second);
  stages->second_files.clear();
  std::uint64_t next = 0;  // the least number the next file may have
  for (std::uint64_t k = 0; k < count; ++k) {
    std::uint64_t gap = 0;
    // next never exceeds stream_files, so the subtraction cannot wrap. With 8 stream files, gaps
    // 2, 0, 3 move next to 3, 4, 8, and any further gap is refused.
    if (!get_varint(table, &at, &gap) || gap >= stream_files - next) return false;
    stages->second_files.push_back(next + gap);
    next += gap + 1;
  }
  return at == table.size();
}

bool units_within(const std::vector<ContentUnit>& units, std::uint64_t old_size) {
  for (const ContentUnit& u : units) {
    // Checking the start first keeps the subtraction from wrapping; an empty dictionary may start
    // right at the end.
    if (u.dict_start > old_size || u.dict_size > old_size - u.dict_start) return false;
  }
  return true;
}

bool encode_unit(std::span<const std::uint8_t> dict, std::span<const std::uint8_t> data,
                 std::vector<std::uint8_t>* packed) {
  lzma_options_lzma options;
  lzma_filter filters[2];
  if (!unit_filters(dict, data.size(), &options, filters)) return false;
  // LZMA2 stores incompressible chunks raw with small headers, so slight headroom is enough: 1600
  // bytes get 1764.
  packed->resize(data.size() + data.size() / 16 + 64);
  std::size_t at = 0;
  const lzma_ret rc = lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(),
                                             packed->data(), &at, packed->size());
  // liblzma advances the position only on success, so a failed call leaves packed empty.
  packed->resize(at);
  return rc == LZMA_OK;
}

bool decode_unit(std::span<const std::uint8_t> dict, std::span<const std::uint8_t> packed,
                 std::span<std::uint8_t> out) {
  lzma_options_lzma options;
  lzma_filter filters[2];
  if (!unit_filters(dict, out.size(), &options, filters)) return false;
  std::size_t in_at = 0;
  std::size_t out_at = 0;
  const lzma_ret rc = lzma_raw_buffer_decode(filters, nullptr, packed.data(), &in_at,
                                             packed.size(), out.data(), &out_at, out.size());
  // LZMA_OK alone would also accept bytes after the stream's end or a stream that yields too
  // little, hence both position checks.
  return rc == LZMA_OK && in_at == packed.size() && out_at == out.size();
}

}  // namespace kovrel::tree
