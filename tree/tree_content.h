// SPDX-License-Identifier: MIT
// The tree patch's LZMA2 content: the new side cut into units, each a raw
// LZMA2 stream whose preset dictionary is a range of the old side, so that
// units are coded and decoded on every core (docs/FORMAT.md, "The content
// patch"). The unit table's codec and one unit's coding live here.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kovrel::tree {

// The header's content format of LZMA2 units (1 and 2 are kovrel patches).
inline constexpr std::uint32_t kContentLzmaUnits = 3;
// A unit's window, its dictionary and its new bytes, is at most this: the
// reader's memory per thread follows it.
inline constexpr std::uint64_t kMaxUnitWindow = std::uint64_t{64} << 20;
// The unit table's encoded length is at most this.
inline constexpr std::uint64_t kMaxUnitTable = std::uint64_t{1} << 26;

// The header's content format of two stages: kovrel patches, the second
// from the old side and the first stage's new files to the rest.
inline constexpr std::uint32_t kContentTwoStages = 4;

// The two stages' table: their kovrel formats, the first patch's length,
// and the stream files (numbered among the stream files, in new-entry
// order) that the second stage rebuilds.
struct TwoStages {
  std::uint32_t first_format = 0;
  std::uint32_t second_format = 0;
  std::uint64_t first_size = 0;
  std::vector<std::uint64_t> second_files;  // strictly increasing
};
// The content's leading bytes: an 8-byte table length L, then L bytes of
// table (four varints: the formats, the first patch's length and the count
// C, then C varints: the first file's number, each other's gap to the one
// before less one).
std::vector<std::uint8_t> encode_stages_table(const TwoStages& stages);
// Reads the table (the L bytes): formats 1 or 2, the first patch within
// `rest` bytes, the files below `stream_files`, at least one.
bool decode_stages_table(std::span<const std::uint8_t> table, std::uint64_t rest,
                         std::uint64_t stream_files, TwoStages* stages);

struct ContentUnit {
  std::uint64_t new_size = 0;    // the unit's bytes of the new side, the next ones
  std::uint64_t dict_start = 0;  // its preset dictionary: old side bytes [start, start + size)
  std::uint64_t dict_size = 0;
  std::uint64_t packed_size = 0; // its LZMA2 stream's bytes, the next ones of the payload
};

// The content's leading bytes: an 8-byte table length L, then L bytes of
// table (a varint count and four varints a unit).
std::vector<std::uint8_t> encode_unit_table(const std::vector<ContentUnit>& units);
// Reads the table (`table`: the L bytes) and checks it against the new
// side's size and the payload's length: every unit has new bytes and a
// window of at most kMaxUnitWindow; the new sizes add up to `new_size` and
// the packed sizes to `payload_size`.
bool decode_unit_table(std::span<const std::uint8_t> table, std::uint64_t new_size,
                       std::uint64_t payload_size, std::vector<ContentUnit>* units);
// Whether every unit's dictionary lies within an old side of `old_size`
// bytes (known once the old tree's listing is read).
bool units_within(const std::vector<ContentUnit>& units, std::uint64_t old_size);

// One unit's stream: `dict` the preset dictionary, `data` the new bytes.
// False when liblzma fails (memory).
bool encode_unit(std::span<const std::uint8_t> dict, std::span<const std::uint8_t> data,
                 std::vector<std::uint8_t>* packed);
// Decodes one unit into `out` (its new_size bytes): false unless `packed`
// is one whole stream that yields exactly that many bytes.
bool decode_unit(std::span<const std::uint8_t> dict, std::span<const std::uint8_t> packed,
                 std::span<std::uint8_t> out);

}  // namespace kovrel::tree
