// SPDX-License-Identifier: MIT
// Executable kind detection and the branch transforms: known rewrites, the
// exact undo, and the same bytes whatever the cutting into chunks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <span>
#include <vector>

#include "exec_transform.h"

using namespace kovrel;

namespace {

using Bytes = std::vector<std::uint8_t>;

// --- Detection -------------------------------------------------------------

void put_le(Bytes& bytes, std::size_t at, std::uint64_t value, int size) {
  // The buffer grows to fit the field and is never shrunk, and resize fills the gap with zeros.
  // Fields can therefore be written in any order: one at offset 18 of an 8-byte buffer leaves
  // bytes 8 to 17 zero.
  if (bytes.size() < at + static_cast<std::size_t>(size)) {
    bytes.resize(at + static_cast<std::size_t>(size));
  }
  for (int i = 0; i < size; ++i) {
    // The lowest byte goes first, and bits of the value above `size` bytes are dropped. `size`
    // must stay at 8 or less, because a 64-bit value cannot be shifted by 64 or more.
    bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// An ELF header of 64 bytes, the size of the 64-bit form. Class 2 means 64-bit and data 1
// little-endian. The machine at offset 18 is written lowest byte first even for the big-endian
// case, so that case has to be turned down by its data byte.
Bytes elf_head(std::uint8_t elf_class, std::uint8_t data, std::uint16_t machine) {
  Bytes head = {0x7F, 'E', 'L', 'F', elf_class, data, 1, 0};
  put_le(head, 18, machine, 2);
  head.resize(64);
  return head;
}

// A DOS header whose field at 0x3C points to the PE signature. `size` must be at least 2 for the
// two letters, and a size below 0x40 is raised to that by the pointer field.
Bytes pe_head(std::uint32_t pe_offset, std::uint16_t machine, std::size_t size) {
  Bytes head(size);
  head[0] = 'M';
  head[1] = 'Z';
  put_le(head, 0x3C, pe_offset, 4);
  // The signature is written only when its four bytes and the two of the machine fit. With 512
  // bytes, offset 506 ends exactly at 512 and is written, while 507 leaves the head without a
  // signature. The two zero bytes after the letters come from the zero-filled vector.
  if (pe_offset + 6 <= size) {
    head[pe_offset] = 'P';
    head[pe_offset + 1] = 'E';
    put_le(head, pe_offset + 4, machine, 2);
  }
  return head;
}

// The 32 bytes of a 64-bit Mach-O header. The magic is stored lowest byte first, so 0xFEEDFACF
// gives the little-endian file CF FA ED FE, and the swapped constant 0xCFFAEDFE gives the bytes of
// a big-endian one.
Bytes macho_head(std::uint32_t magic, std::uint32_t cpu) {
  Bytes head;
  put_le(head, 0, magic, 4);
  put_le(head, 4, cpu, 4);
  head.resize(32);
  return head;
}

struct DetectCase {
  const char* what;
  Bytes head;
  ExecKind kind;
};

// Only 64-bit little-endian headers for x86-64 or ARM64 may give a kind. The other rows each break
// one condition, or cut the header just before a field that detection needs, and must give kNone
// rather than a guess.
TEST(ExecKindDetection, ReadsTheHeadersOfTheSupportedKinds) {
  const DetectCase cases[] = {
      {"ELF x86-64", elf_head(2, 1, 62), ExecKind::kElfX86_64},
      {"ELF AArch64", elf_head(2, 1, 183), ExecKind::kElfArm64},
      {"ELF 32-bit x86-64 machine", elf_head(1, 1, 62), ExecKind::kNone},
      {"ELF big-endian", elf_head(2, 2, 183), ExecKind::kNone},
      {"ELF RISC-V", elf_head(2, 1, 243), ExecKind::kNone},
      {"ELF cut before e_machine", Bytes{0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0}, ExecKind::kNone},
      {"PE AMD64", pe_head(0x80, 0x8664, 512), ExecKind::kPeX86_64},
      {"PE ARM64", pe_head(0xF8, 0xAA64, 512), ExecKind::kPeArm64},
      {"PE i386", pe_head(0x80, 0x14C, 512), ExecKind::kNone},
      {"PE header ends the head", pe_head(506, 0x8664, 512), ExecKind::kPeX86_64},
      {"PE header cut by the head", pe_head(507, 0x8664, 512), ExecKind::kNone},
      {"PE offset past the head", pe_head(0xFFFFFFF0, 0x8664, 512), ExecKind::kNone},
      {"MZ without PE signature", pe_head(0x80, 0x8664, 0x80), ExecKind::kNone},
      {"Mach-O x86-64", macho_head(0xFEEDFACF, 0x01000007), ExecKind::kMachOX86_64},
      {"Mach-O arm64", macho_head(0xFEEDFACF, 0x0100000C), ExecKind::kMachOArm64},
      {"Mach-O 32-bit", macho_head(0xFEEDFACE, 0x00000007), ExecKind::kNone},
      {"Mach-O universal", macho_head(0xBEBAFECA, 0x02000000), ExecKind::kNone},
      {"Mach-O big-endian 64-bit", macho_head(0xCFFAEDFE, 0x0C000001), ExecKind::kNone},
      {"text", Bytes{'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'}, ExecKind::kNone},
      {"empty", Bytes{}, ExecKind::kNone},
  };
  // The whole table runs even after a mismatch, since EXPECT_EQ does not stop the test, and `what`
  // tells which row failed.
  for (const DetectCase& c : cases) {
    EXPECT_EQ(detect_exec_kind(c.head), c.kind) << c.what;
  }
}

// The file format does not matter here, only the instruction set. The checks run while compiling,
// so the function has to stay constexpr.
TEST(ExecKindDetection, NamesOneTransformPerInstructionSet) {
  static_assert(exec_transform_of(ExecKind::kElfX86_64) == ExecTransform::kX86_64);
  static_assert(exec_transform_of(ExecKind::kPeX86_64) == ExecTransform::kX86_64);
  static_assert(exec_transform_of(ExecKind::kMachOX86_64) == ExecTransform::kX86_64);
  static_assert(exec_transform_of(ExecKind::kElfArm64) == ExecTransform::kArm64);
  static_assert(exec_transform_of(ExecKind::kPeArm64) == ExecTransform::kArm64);
  static_assert(exec_transform_of(ExecKind::kMachOArm64) == ExecTransform::kArm64);
  static_assert(exec_transform_of(ExecKind::kNone) == ExecTransform::kNone);
  // A value that matches none of the enumerators above must also fall back to no transform.
  static_assert(exec_transform_of(static_cast<ExecKind>(99)) == ExecTransform::kNone);
}

struct RangeCase {
  const char* what;
  ExecKind kind;
  Bytes head;
  // The size of the file the head was taken from, which is independent of the head's length. It
  // clips ranges and supplies the end when the whole file is the answer.
  std::uint64_t file_size;
  // The end is exclusive: a segment at 0x8000 of 0x100 bytes gives an end of 0x8100.
  ExecRange range;
};

// ELF program headers: (type, flags, offset, size) at e_phoff 64.
Bytes elf_with_segments(std::initializer_list<std::array<std::uint64_t, 4>> segments,
                        std::size_t cut = SIZE_MAX) {
  Bytes head = elf_head(2, 1, 62);
  // The table follows the 64-byte header directly. Offset 32 holds its position, 54 the size of an
  // entry and 56 the number of entries. The count must agree with the entries written below,
  // except where `cut` removes some on purpose.
  put_le(head, 32, 64, 8);
  put_le(head, 54, 56, 2);
  put_le(head, 56, segments.size(), 2);
  std::size_t at = 64;
  for (const auto& s : segments) {
    put_le(head, at, s[0], 4);
    put_le(head, at + 4, s[1], 4);
    put_le(head, at + 8, s[2], 8);
    put_le(head, at + 32, s[3], 8);
    // The last field set ends at byte 40 of the entry. The rest stays zero, and the full 56 bytes
    // are needed so that the next entry starts where the entry size says.
    head.resize(at + 56);
    at += 56;
  }
  // The cut comes last, so the header still announces every entry. A cut at 64 + 56 + 20 keeps the
  // first entry whole and only 20 bytes of the second, which loses that entry's file size at byte
  // 32.
  head.resize(std::min(head.size(), cut));
  return head;
}

// PE sections: (characteristics, raw offset, raw size), after a 240-byte
// optional header.
Bytes pe_with_sections(std::initializer_list<std::array<std::uint32_t, 3>> sections) {
  // The signature and the file header take 24 bytes after 0x80 and the optional header 240, so the
  // section table starts at 392. The optional header's content stays zero.
  Bytes head = pe_head(0x80, 0x8664, 0x80 + 24 + 240);
  // The section count and the optional header's size lie 6 and 20 bytes after the signature's
  // start. A reader needs the second to find the table, as nothing gives the table's position
  // directly.
  put_le(head, 0x80 + 6, sections.size(), 2);
  put_le(head, 0x80 + 20, 240, 2);
  std::size_t at = 0x80 + 24 + 240;
  for (const auto& s : sections) {
    // Within a 40-byte section entry the flags stand at 36, the raw offset at 20 and the raw size
    // at 16. The resize below completes the entry when it is the last one.
    put_le(head, at + 36, s[0], 4);
    put_le(head, at + 20, s[1], 4);
    put_le(head, at + 16, s[2], 4);
    head.resize(at + 40);
    at += 40;
  }
  return head;
}

// Mach-O LC_SEGMENT_64 commands: (initprot, fileoff, filesize), then one
// LC_UUID (0x1B) command.
Bytes macho_with_segments(std::initializer_list<std::array<std::uint64_t, 3>> segments) {
  Bytes head = macho_head(0xFEEDFACF, 0x0100000C);
  // The command count includes the closing command that is not a segment, hence the extra one.
  put_le(head, 16, segments.size() + 1, 4);
  std::size_t at = 32;
  for (const auto& s : segments) {
    // Each command begins with its type and its own size, 72 bytes for a segment without sections.
    // A reader steps from one command to the next by that size, so it must match the advance of
    // `at`.
    put_le(head, at, 0x19, 4);
    put_le(head, at + 4, 72, 4);
    put_le(head, at + 40, s[1], 8);
    put_le(head, at + 48, s[2], 8);
    put_le(head, at + 60, s[0], 4);
    head.resize(at + 72);
    at += 72;
  }
  // This command is no segment, so a correct reader passes over it without changing the range.
  put_le(head, at, 0x1B, 4);
  put_le(head, at + 4, 24, 4);
  head.resize(at + 24);
  return head;
}

// The expected range runs from the lowest start to the highest end of the executable parts, gaps
// included. In the first row 0x1000 to 0x6000 and 0x8000 to 0x8100 merge into 0x1000 to 0x8100,
// while the read-only, the writable and the non-load entries do not count. Without a usable table
// the whole file is the range, and a file that is no executable gets an empty one.
TEST(ExecCodeRange, CoversTheExecutableSegments) {
  const RangeCase cases[] = {
      {"ELF: the R-X load segments", ExecKind::kElfX86_64,
       elf_with_segments({{1, 4, 0, 0x1000}, {1, 5, 0x1000, 0x5000}, {1, 5, 0x8000, 0x100},
                          {1, 6, 0x9000, 0x2000}, {4, 5, 0, 0x20000}}),
       0x10000, {0x1000, 0x8100}},
      {"ELF: a segment past the file is clipped", ExecKind::kElfX86_64,
       elf_with_segments({{1, 5, 0x1000, 0x50000}}), 0x8000, {0x1000, 0x8000}},
      {"ELF: no executable segment", ExecKind::kElfX86_64,
       elf_with_segments({{1, 4, 0, 0x1000}}), 0x8000, {0, 0x8000}},
      {"ELF: table cut by the head", ExecKind::kElfX86_64,
       elf_with_segments({{1, 5, 0x1000, 0x100}, {1, 5, 0x2000, 0x100}}, 64 + 56 + 20), 0x8000,
       {0, 0x8000}},
      {"ELF: kind not the head's", ExecKind::kElfArm64,
       elf_with_segments({{1, 5, 0x1000, 0x100}}), 0x8000, {0, 0x8000}},
      {"PE: the executable sections", ExecKind::kPeX86_64,
       pe_with_sections({{0x60000020, 0x400, 0x3000}, {0x40000040, 0x3400, 0x800},
                         {0x60000020, 0x3C00, 0x200}}),
       0x5000, {0x400, 0x3E00}},
      {"Mach-O: the executable segments", ExecKind::kMachOArm64,
       macho_with_segments({{0, 0, 0}, {5, 0, 0x4000}, {3, 0x4000, 0x1000}}), 0x9000,
       {0, 0x4000}},
      {"not an executable", ExecKind::kNone, Bytes{1, 2, 3}, 3, {0, 0}},
  };
  for (const RangeCase& c : cases) {
    // The kind is passed beside the head instead of being detected from it, which lets one row
    // pair an x86-64 head with the ARM64 kind and expect the whole file.
    const ExecRange range = find_code_range(c.kind, c.head, c.file_size);
    EXPECT_EQ(range.begin, c.range.begin) << c.what;
    EXPECT_EQ(range.end, c.range.end) << c.what;
  }
}

// Headers cut at every length and damaged at random give a range inside
// the file, and never a read outside the head (the sanitizer build).
TEST(ExecCodeRange, StaysInsideAnyHead) {
  const Bytes heads[] = {
      elf_with_segments({{1, 5, 0x1000, 0x5000}, {1, 5, 0x8000, 0x100}}),
      pe_with_sections({{0x60000020, 0x400, 0x3000}, {0x60000020, 0x3C00, 0x200}}),
      macho_with_segments({{5, 0, 0x4000}, {3, 0x4000, 0x1000}}),
  };
  // A fixed seed makes a failure repeatable.
  std::mt19937_64 random(5);
  for (const Bytes& full : heads) {
    const ExecKind kind = detect_exec_kind(full);
    // With kNone the range could be empty every time, and the checks below would then prove
    // nothing.
    ASSERT_NE(kind, ExecKind::kNone);
    // Round 0 uses the intact head; the other 199 each start from a new copy of it, so damage does
    // not pile up.
    for (int round = 0; round < 200; ++round) {
      Bytes head = full;
      if (round > 0) {
        for (int flips = 0; flips < 3; ++flips) {
          // The first 8 bytes are spared, which keeps the magic and, for ELF, the class and data
          // bytes. Damage then falls on offsets, sizes and counts, the values that could lead a
          // reader outside the head.
          head[8 + random() % (head.size() - 8)] = static_cast<std::uint8_t>(random());
        }
      }
      for (std::size_t size = 0; size <= head.size(); ++size) {
        // An exactly sized copy, so that a read past the end is caught.
        const Bytes cut(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(size));
        // The file size of 0x6000 is below the 0x8000 at which the second ELF segment starts, so
        // even the undamaged head needs clipping.
        const ExecRange range = find_code_range(kind, cut, 0x6000);
        EXPECT_LE(range.begin, range.end);
        EXPECT_LE(range.end, 0x6000u);
      }
    }
  }
}

// The reach is the smallest number of bits whose power of two covers the size, held between 16 and
// 30. 65536 is exactly 2^16 and gives 16, one byte more gives 17, and 2^40 is capped at 30.
TEST(ExecReach, CoversTheCode) {
  const std::pair<std::uint64_t, unsigned> cases[] = {
      {0, 16},        {65536, 16},     {65537, 17},          {1394684, 21},
      {5427035, 23},  {54562064, 26},  {1u << 30, 30},       {std::uint64_t{1} << 40, 30},
  };
  for (const auto& [size, bits] : cases) {
    EXPECT_EQ(exec_reach_bits(size), bits) << size;
  }
}

// --- Known rewrites --------------------------------------------------------

struct RewriteCase {
  const char* what;
  ExecTransform transform;
  // The position in the file of the first byte of `before`. Rewritten values are computed from it,
  // so the undo has to be given the same one.
  std::uint64_t offset;
  Bytes before;
  Bytes after;
  // How many leading bytes the call reports as final. The bytes after them are unchanged and
  // belong to the next call, so this is often less than the size of `before`.
  std::size_t done;
  // The exponent of the distance still taken as near: 24 accepts displacements from -2^24 up to,
  // but not including, 2^24. Rows that leave it out get 24.
  unsigned reach = 24;
};

// ARM64 instructions are stored lowest byte first, so the byte that tells a BL or ADRP apart ends
// up last.
Bytes le32(std::uint32_t word) {
  Bytes bytes;
  put_le(bytes, 0, word, 4);
  return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

TEST(ExecTransform, RewritesTheDocumentedCases) {
  // An x86 displacement counts from the end of its instruction, and the transform turns it into a
  // position. A call at 0 with displacement 0 ends at 5 and becomes 5. Sums wrap at twice the
  // reach and are sign-extended: 0xFFFFFF + 5 is 0x1000004, which minus 2^25 is stored as
  // 0xFF000004. The top byte thus stays 00 or FF, and the undo can recognise the operand.
  const auto x86 = ExecTransform::kX86_64;
  // For ARM64 the unit differs by instruction. BL holds a word index modulo 2^26, so +0 at offset
  // 8 becomes 2. ADRP holds a page number whose two low bits sit in bits 29 and 30, so +0 at
  // 0x3000 turns 0x90000001 into 0xF0000001.
  const auto arm = ExecTransform::kArm64;
  // The trailing 0x90 bytes matter for the counts. The x86 scan stops once fewer than 8 bytes
  // remain in the chunk, unless the segment ends there: nine bytes starting with a plain jmp give
  // 2, because 7 bytes remain at index 2. A rejected call resumes at its top byte, so the far call
  // gives 4 and not 5.
  const RewriteCase cases[] = {
      {"call +0 becomes its end", x86, 0, {0xE8, 0, 0, 0, 0, 0x90, 0x90, 0x90, 0x90},
       {0xE8, 5, 0, 0, 0, 0x90, 0x90, 0x90, 0x90}, 5},
      {"call -5 becomes its start", x86, 0, {0xE8, 0xFB, 0xFF, 0xFF, 0xFF, 0x90, 0x90, 0x90},
       {0xE8, 0, 0, 0, 0, 0x90, 0x90, 0x90}, 5},
      {"the offset counts", x86, 0x1000, {0xE8, 0, 0, 0, 0, 0x90, 0x90, 0x90},
       {0xE8, 5, 0x10, 0, 0, 0x90, 0x90, 0x90}, 5},
      {"positions wrap", x86, (1u << 25) + 0xFB, {0xE8, 7, 0, 0, 0, 0x90, 0x90, 0x90},
       {0xE8, 7, 1, 0, 0, 0x90, 0x90, 0x90}, 5},
      {"a target past 2^24 turns negative", x86, 0, {0xE8, 0xFF, 0xFF, 0xFF, 0, 0x90, 0x90, 0x90},
       {0xE8, 4, 0, 0, 0xFF, 0x90, 0x90, 0x90}, 5},
      {"a far call is left", x86, 0, {0xE8, 0, 0, 0, 0x12, 0x90, 0x90, 0x90},
       {0xE8, 0, 0, 0, 0x12, 0x90, 0x90, 0x90}, 4},
      {"the scan resumes at a rejected top byte", x86, 0,
       {0xE8, 1, 2, 3, 0xE8, 0, 0, 0, 0, 0x90, 0x90, 0x90, 0x90},
       {0xE8, 1, 2, 3, 0xE8, 9, 0, 0, 0, 0x90, 0x90, 0x90, 0x90}, 9},
      {"no call starts inside a rewritten one", x86, 0,
       {0xE8, 0xE8, 0, 0, 0, 0xE8, 0, 0, 0, 0, 0x90, 0x90, 0x90, 0x90},
       {0xE8, 0xED, 0, 0, 0, 0xE8, 10, 0, 0, 0, 0x90, 0x90, 0x90, 0x90}, 10},
      {"jmp is left", x86, 0, {0xE9, 0, 0, 0, 0, 0x90, 0x90, 0x90, 0x90},
       {0xE9, 0, 0, 0, 0, 0x90, 0x90, 0x90, 0x90}, 2},
      {"other opcodes are left", x86, 0, {0xEB, 0, 0, 0, 0, 0x0F, 0x85, 0, 0, 0x90, 0x90},
       {0xEB, 0, 0, 0, 0, 0x0F, 0x85, 0, 0, 0x90, 0x90}, 4},
      {"no call crosses a segment boundary", x86, 65534, {0xE8, 0, 0, 0, 0, 0x90, 0x90, 0x90},
       {0xE8, 0, 0, 0, 0, 0x90, 0x90, 0x90}, 2},
      {"a segment's last bytes are final", x86, 65528,
       {0xE8, 0, 0, 0, 0, 0x90, 0x90, 0x90, 0xE8},
       {0xE8, 0xFD, 0xFF, 0, 0, 0x90, 0x90, 0x90, 0xE8}, 8},
      {"LEA [RIP + 0] becomes its end", x86, 0x100, {0x48, 0x8D, 0x05, 0, 0, 0, 0, 0x90},
       {0x48, 0x8D, 0x05, 7, 1, 0, 0, 0x90}, 7},
      {"MOV r15, [RIP - 7] becomes its start", x86, 0,
       {0x4C, 0x8B, 0x3D, 0xF9, 0xFF, 0xFF, 0xFF, 0x90}, {0x4C, 0x8B, 0x3D, 0, 0, 0, 0, 0x90}, 7},
      {"a ModRM other than RIP-relative is left", x86, 0,
       {0x48, 0x8B, 0x45, 0, 0, 0, 0, 0x90, 0x90, 0x90},
       {0x48, 0x8B, 0x45, 0, 0, 0, 0, 0x90, 0x90, 0x90}, 3},
      {"an opcode outside the set is left", x86, 0,
       {0x48, 0x31, 0x05, 0, 0, 0, 0, 0x90, 0x90, 0x90},
       {0x48, 0x31, 0x05, 0, 0, 0, 0, 0x90, 0x90, 0x90}, 3},
      // Rewriting that call would make the operand's top byte FF, and the
      // undo would take the operand for a near one.
      {"no call starts before a far operand's top byte", x86, 0,
       {0x48, 0x8B, 0x05, 0, 0, 0xE8, 0xF5, 0, 0, 0, 0x90, 0x90, 0x90, 0x90, 0x90},
       {0x48, 0x8B, 0x05, 0, 0, 0xE8, 0xF5, 0, 0, 0, 0x90, 0x90, 0x90, 0x90, 0x90}, 8},
      {"the scan resumes at a far operand's top byte", x86, 0,
       {0x48, 0x8B, 0x05, 0, 0, 0, 0x40, 0xE8, 0, 0, 0, 0, 0x90, 0x90, 0x90, 0x90},
       {0x48, 0x8B, 0x05, 0, 0, 0, 0x40, 0xE8, 12, 0, 0, 0, 0x90, 0x90, 0x90, 0x90}, 12},
      {"MOV eax, [RIP + 0]", x86, 0x100, {0x8B, 0x05, 0, 0, 0, 0, 0x90, 0x90},
       {0x8B, 0x05, 6, 1, 0, 0, 0x90, 0x90}, 6},
      {"CMP byte [RIP + 0], 0 ends after its immediate", x86, 0,
       {0x80, 0x3D, 0, 0, 0, 0, 0, 0x90}, {0x80, 0x3D, 7, 0, 0, 0, 0, 0x90}, 7},
      {"MOV byte [RIP - 7], 1", x86, 0, {0xC6, 0x05, 0xF9, 0xFF, 0xFF, 0xFF, 1, 0x90},
       {0xC6, 0x05, 0, 0, 0, 0, 1, 0x90}, 7},
      {"C6 with another ModRM is left", x86, 0, {0xC6, 0x45, 0, 0, 0, 0, 1, 0x90},
       {0xC6, 0x45, 0, 0, 0, 0, 1, 0x90}, 1},
      {"MOVZX eax, byte [RIP + 0]", x86, 0, {0x0F, 0xB6, 0x05, 0, 0, 0, 0, 0x90},
       {0x0F, 0xB6, 0x05, 7, 0, 0, 0, 0x90}, 7},
      {"MOVSD xmm0, [RIP + 0]", x86, 0, {0xF2, 0x0F, 0x10, 0x05, 0, 0, 0, 0},
       {0xF2, 0x0F, 0x10, 0x05, 8, 0, 0, 0}, 8},
      {"a prefix without 0F resumes at the next byte", x86, 0,
       {0x66, 0x89, 0x05, 0, 0, 0, 0, 0x90, 0x90}, {0x66, 0x89, 0x05, 7, 0, 0, 0, 0x90, 0x90}, 7},
      {"reach 16: a target past 2^16 turns negative", x86, 0,
       {0xE8, 0xFF, 0xFF, 0, 0, 0x90, 0x90, 0x90},
       {0xE8, 4, 0, 0xFF, 0xFF, 0x90, 0x90, 0x90}, 5, 16},
      {"reach 16: 2^16 is far", x86, 0, {0xE8, 0, 0, 1, 0, 0x90, 0x90, 0x90},
       {0xE8, 0, 0, 1, 0, 0x90, 0x90, 0x90}, 4, 16},
      {"reach 30: -2^30 is near", x86, 0, {0xE8, 0, 0, 0, 0xC0, 0x90, 0x90, 0x90},
       {0xE8, 5, 0, 0, 0xC0, 0x90, 0x90, 0x90}, 5, 30},
      {"reach 30: 2^30 is far", x86, 0, {0xE8, 0, 0, 0, 0x40, 0x90, 0x90, 0x90},
       {0xE8, 0, 0, 0, 0x40, 0x90, 0x90, 0x90}, 4, 30},
      {"a reach past the bounds is clamped", x86, 0, {0xE8, 0, 0, 0, 0x40, 0x90, 0x90, 0x90},
       {0xE8, 0, 0, 0, 0x40, 0x90, 0x90, 0x90}, 4, 40},
      {"BL +0 becomes its word index", arm, 8, le32(0x94000000), le32(0x94000002), 4},
      {"BL -1 becomes the word before", arm, 4, le32(0x97FFFFFF), le32(0x94000000), 4},
      {"BL wraps within 26 bits", arm, 1u << 28, le32(0x94000005), le32(0x94000005), 4},
      {"B is left", arm, 0, le32(0x14000010), le32(0x14000010), 4},
      {"ADRP +0 becomes its page", arm, 0x3000, le32(0x90000001), le32(0xF0000001), 4},
      {"ADRP -1 page at page 1 becomes page 0", arm, 0x1000, le32(0xF0FFFFE2), le32(0x90000002), 4},
      {"ADRP beyond 2^17 pages is left", arm, 0x1000, le32(0x90100000), le32(0x90100000), 4},
      {"ADR is left", arm, 0x1000, le32(0x10000000), le32(0x10000000), 4},
      {"words are aligned to the file", arm, 2, concat({{0, 0}, le32(0x94000000), {0, 0}}),
       concat({{0, 0}, le32(0x94000001), {0, 0}}), 6},
  };
  for (const RewriteCase& c : cases) {
    Bytes data = c.before;
    // The buffer is changed in place, so the comparison after it sees the result of this call.
    EXPECT_EQ(apply_exec_transform(c.transform, c.reach, data, c.offset), c.done) << c.what;
    EXPECT_EQ(data, c.after) << c.what;
    // The undo must report the same count as the forward pass. It sees only the rewritten bytes,
    // so equal counts show that it stopped and skipped at the same places.
    EXPECT_EQ(undo_exec_transform(c.transform, c.reach, data, c.offset), c.done) << c.what;
    EXPECT_EQ(data, c.before) << c.what;
  }
}

// Each instruction is found wherever it stands among other bytes.
TEST(ExecTransform, FindsEachInstructionAtEveryPosition) {
  struct Instruction {
    Bytes bytes;
    // The index of the displacement's lowest byte within the instruction.
    std::size_t displacement;
  };
  const Instruction instructions[] = {
      {{0xE8, 0, 0, 0, 0}, 1},
      {{0x4C, 0x8B, 0x05, 0, 0, 0, 0}, 3},
      {{0x89, 0x0D, 0, 0, 0, 0}, 2},
      {{0x83, 0x3D, 0, 0, 0, 0, 1}, 2},
      {{0x66, 0x0F, 0x6F, 0x05, 0, 0, 0, 0}, 4},
  };
  for (const Instruction& instruction : instructions) {
    // Eight filler bytes always follow the instruction, so the scan does not stop short of it for
    // lack of bytes.
    for (std::size_t at = 0; at + instruction.bytes.size() + 8 <= 48; ++at) {
      // The filler is the one-byte NOP, which starts none of the rewritten forms and so cannot
      // hide or shift the instruction.
      Bytes data(48, 0x90);
      std::copy(instruction.bytes.begin(), instruction.bytes.end(),
                data.begin() + static_cast<std::ptrdiff_t>(at));
      apply_exec_transform(ExecTransform::kX86_64, 24, data, 0);
      const std::size_t end = at + instruction.bytes.size();
      // The displacement is 0, so the rewritten value is the instruction's end. For the form with
      // an immediate that end lies after the immediate: placed at 0, it gives 7 and not 6. The end
      // is at most 40, so checking the lowest byte is enough.
      EXPECT_EQ(data[at + instruction.displacement], static_cast<std::uint8_t>(end))
          << instruction.bytes[0] + 0 << " at " << at;
    }
  }
}

// A chunk too short to decide on must come back with 0 bytes done, so that the caller offers it
// again with more data. The x86 scan needs 8 bytes even for a 5-byte call, and ARM64 needs one
// full word.
TEST(ExecTransform, LeavesShortChunksForTheNextCall) {
  Bytes call = {0xE8, 0, 0, 0, 0, 0, 0, 0};
  for (std::size_t size = 0; size <= call.size(); ++size) {
    EXPECT_EQ(apply_exec_transform(ExecTransform::kX86_64, 24, std::span(call).first(size), 0),
              size == 8 ? 5u : 0u);
  }
  Bytes bl = le32(0x94000000);
  for (std::size_t size = 0; size <= bl.size(); ++size) {
    EXPECT_EQ(apply_exec_transform(ExecTransform::kArm64, 24, std::span(bl).first(size), 0),
              size == 4 ? 4u : 0u);
  }
  Bytes data = {1, 2, 3};
  // With no transform, or a value that names none, all bytes count as done at once. Returning 0
  // here would leave a streaming caller waiting for a tail that never finishes.
  EXPECT_EQ(apply_exec_transform(ExecTransform::kNone, 24, data, 0), 3u);
  EXPECT_EQ(undo_exec_transform(static_cast<ExecTransform>(7), 24, data, 0), 3u);
  EXPECT_EQ(data, (Bytes{1, 2, 3}));
}

// --- Round trips and chunking ----------------------------------------------

// Random bytes with many candidate instructions: x86 calls, jumps and
// RIP-relative operands with near displacements (and some near misses),
// ARM64 BL and ADRP words.
// The top byte of a displacement: near (00 or FF) three times in four.
std::uint8_t near_top(std::mt19937_64& random) {
  // A pick of 0 gives a random byte, 1 gives FF, and 2 or 3 give 00, so small positive
  // displacements come up about twice as often as small negative ones.
  const unsigned pick = static_cast<unsigned>(random() % 4);
  return pick == 0 ? static_cast<std::uint8_t>(random()) : pick == 1 ? 0xFF : 0x00;
}

// A RIP-relative ModRM byte three times in four, any register.
std::uint8_t rip_modrm(std::mt19937_64& random) {
  // Mode 00 with register field 101 means RIP-relative, and the mask 0x38 varies only the
  // register. Adding 0x40 changes the mode to 01, an ordinary base register with a short
  // displacement, which must be left alone.
  return static_cast<std::uint8_t>(0x05 | (random() & 0x38) | (random() % 4 == 0 ? 0x40 : 0));
}

Bytes code_like(std::size_t size, std::uint64_t seed) {
  // The same size and seed give the same bytes, on which the comparisons between separate runs
  // rely.
  std::mt19937_64 random(seed);
  Bytes data(size);
  for (auto& byte : data) {
    byte = static_cast<std::uint8_t>(random());
  }
  // The list holds 0x31 beside opcodes that are rewritten, so the data also contains operands that
  // have to be left.
  static constexpr std::uint8_t kOpcodes[] = {0x8B, 0x8D, 0x89, 0x31, 0x03, 0x63};
  for (std::size_t at = 0; at < size; ++at) {
    const unsigned pick = static_cast<unsigned>(random() % 12);
    // Picks 0 to 2 write a five-byte branch, a call twice as often as a jump. Each size check in
    // this chain keeps the pattern inside the buffer.
    if (pick < 3 && size - at >= 5) {
      data[at] = pick == 0 ? 0xE9 : 0xE8;
      data[at + 4] = near_top(random);
      // Half of the time the next lower byte copies the top one. A reach of 16 needs both bytes to
      // be 00 or both FF, so without this hardly any operand would be near for that pass.
      data[at + 3] = random() % 2 == 0 ? data[at + 4] : data[at + 3];
    } else if (pick == 3 && size - at >= 7) {
      data[at] = (random() & 1) != 0 ? 0x48 : 0x4C;
      data[at + 1] = kOpcodes[random() % 6];
      data[at + 2] = rip_modrm(random);
      data[at + 6] = near_top(random);
      data[at + 5] = random() % 2 == 0 ? data[at + 6] : data[at + 5];
    } else if (pick == 6 && size - at >= 8) {
      // A form without REX: plain opcode, group with immediate, or escape.
      static constexpr std::uint8_t kFirst[] = {0x8B, 0x89, 0x83, 0x80, 0xC6, 0x0F, 0x66, 0xF2};
      const std::uint8_t first = kFirst[random() % 8];
      // The ModRM byte follows a plain opcode directly, comes third after the 0F escape, and
      // fourth after a prefix and 0F. At worst the displacement's top byte is at index 7, which is
      // why this branch asks for 8 bytes.
      const std::size_t modrm = first == 0x0F ? 2 : first == 0x66 || first == 0xF2 ? 3 : 1;
      data[at] = first;
      if (first == 0x0F) data[at + 1] = (random() & 1) != 0 ? 0xB6 : 0x10;
      if (modrm == 3) data[at + 1] = 0x0F;
      data[at + modrm] = rip_modrm(random);
      data[at + modrm + 4] = near_top(random);
    } else if (pick == 4 && at % 4 == 0 && size - at >= 4) {
      // ARM64 words count only at multiples of four. Top bytes 94 to 97 are BL, with the two low
      // bits being the highest bits of its offset.
      data[at + 3] = static_cast<std::uint8_t>(0x94 | (random() & 3));
    } else if (pick == 5 && at % 4 == 0 && size - at >= 4) {
      // This gives 90, B0, D0 or F0 as the top byte, which is ADRP with any value of its two
      // lowest page bits.
      data[at + 3] = static_cast<std::uint8_t>(0x90 | (random() & 0x60) | (random() & 0x80));
    } else {
      // Without a pattern the loop moves on by one byte, skipping the random gap below.
      continue;
    }
    // Patterns may overlap the next one, as stray bytes in real code do.
    at += random() % 6;
  }
  return data;
}

// Runs a pass over `data` as a streaming decoder does: bytes arrive up to
// each of `arrivals` (increasing, the last the file's end), and each call
// gets the unfinished tail of the one before and the new bytes.
using Pass = std::size_t (*)(std::span<std::uint8_t>, std::uint64_t, bool);

void run_streaming(Pass pass, Bytes& data, std::uint64_t base,
                   const std::vector<std::size_t>& arrivals, bool forward) {
  std::size_t start = 0;
  for (const std::size_t arrived : arrivals) {
    // The chunk begins at the first byte not yet final, and `base + start` gives its position in
    // the file. A position counted from the chunk instead would make the result depend on the
    // cutting.
    const std::size_t done =
        pass(std::span(data).subspan(start, arrived - start), base + start, forward);
    // A decoder has to keep the unfinished bytes between calls, so their number must be bounded.
    // The assertion ends only this helper; the caller goes on to compare the data.
    ASSERT_LE(arrived - start - done, kExecTransformTail);
    start += done;
  }
}

struct PassCase {
  const char* name;
  // A plain function pointer is enough because the lambdas below capture nothing.
  Pass pass;
};

// The x86 pass runs with three reaches and three sets of instructions, as a choice that undoes
// correctly for one need not do so for another. Jumps appear only in one entry, since the named
// x86-64 transform leaves them.
const PassCase kPasses[] = {
    {"x86", [](std::span<std::uint8_t> c, std::uint64_t o, bool f) {
       return transform_x86_64_code(c, o, f, kX86Calls | kX86RipRelative, 24);
     }},
    {"x86-reach16", [](std::span<std::uint8_t> c, std::uint64_t o, bool f) {
       return transform_x86_64_code(c, o, f, kX86Calls | kX86RipRelative, 16);
     }},
    {"x86-reach30", [](std::span<std::uint8_t> c, std::uint64_t o, bool f) {
       return transform_x86_64_code(c, o, f, kX86Calls | kX86RipRelative, 30);
     }},
    {"x86-calls", [](std::span<std::uint8_t> c, std::uint64_t o, bool f) {
       return transform_x86_64_code(c, o, f, kX86Calls, 24);
     }},
    {"x86-all", [](std::span<std::uint8_t> c, std::uint64_t o, bool f) {
       return transform_x86_64_code(c, o, f, kX86Calls | kX86Jumps | kX86RipRelative, 24);
     }},
    {"arm64", [](std::span<std::uint8_t> c, std::uint64_t o, bool f) {
       return transform_arm64_branches(c, o, f, true);
     }},
    {"arm64-bl", [](std::span<std::uint8_t> c, std::uint64_t o, bool f) {
       return transform_arm64_branches(c, o, f, false);
     }},
};

// The data is taken by value, so the caller keeps its input for comparison. This single call is
// the reference that the cut runs are measured against.
Bytes whole(Pass pass, Bytes data, std::uint64_t base, bool forward) {
  run_streaming(pass, data, base, {data.size()}, forward);
  return data;
}

TEST(ExecTransformRoundTrip, UndoGivesBackRandomAndCodeLikeBytes) {
  // Bases: the start, an unaligned one, one near the 25-bit and the 64-bit wrap.
  const std::uint64_t bases[] = {0, 3, (1u << 25) - 7, ~std::uint64_t{0} - 10};
  for (const PassCase& p : kPasses) {
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
      for (const std::uint64_t base : bases) {
        // Even seeds give code-like data and odd ones plain random bytes. Adding the seed to the
        // length also varies how many bytes are left over at the end.
        const Bytes input = seed % 2 == 0 ? code_like(4000 + seed, seed) : [&] {
          std::mt19937_64 random(seed);
          Bytes bytes(3000 + seed);
          for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
          return bytes;
        }();
        const Bytes transformed = whole(p.pass, input, base, true);
        // Only the code-like data is sure to hold something to rewrite. Without this check a pass
        // that did nothing would succeed.
        if (seed % 2 == 0) {
          EXPECT_NE(transformed, input) << p.name << " seed " << seed;
        }
        EXPECT_EQ(whole(p.pass, transformed, base, false), input)
            << p.name << " seed " << seed << " base " << base;
      }
    }
  }
}

// The cutting must not show in the result in either direction, because data may be transformed in
// one set of chunks and undone in another.
TEST(ExecTransformRoundTrip, EveryCuttingGivesTheWholeResult) {
  for (const PassCase& p : kPasses) {
    const Bytes input = code_like(200, 11);
    const Bytes transformed = whole(p.pass, input, 0, true);
    // One cut at every position, and bytes arriving one at a time.
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
      for (const bool forward : {true, false}) {
        Bytes data = forward ? input : transformed;
        run_streaming(p.pass, data, 0, {cut, input.size()}, forward);
        EXPECT_EQ(data, forward ? transformed : input) << p.name << " cut " << cut;
      }
    }
    std::vector<std::size_t> every_byte(input.size());
    // The entries are the total arrived so far, not chunk sizes, so they run from 1 to the full
    // length.
    for (std::size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = i + 1;
    Bytes data = transformed;
    run_streaming(p.pass, data, 0, every_byte, false);
    EXPECT_EQ(data, input) << p.name << " byte by byte";
    // Random cuttings of a larger buffer at a base past 2^32.
    const std::uint64_t base = (std::uint64_t{5} << 32) + 40000;
    // The base lies 40000 bytes past a multiple of 65536, so these 50000 bytes cross a segment
    // boundary at index 25536.
    const Bytes big = code_like(50000, 12);
    const Bytes big_transformed = whole(p.pass, big, base, true);
    std::mt19937_64 random(13);
    for (int round = 0; round < 20; ++round) {
      std::vector<std::size_t> arrivals;
      for (std::size_t at = 0; at < big.size();) {
        // The first ten rounds use chunks of 1 to 9 bytes, around the 8 bytes the x86 scan needs;
        // the others go up to 4000.
        const std::uint64_t longest = round < 10 ? 9 : 4000;
        // The added 1 guarantees progress, and the minimum makes the last arrival exactly the end
        // of the buffer.
        at = std::min(big.size(), at + 1 + static_cast<std::size_t>(random() % longest));
        arrivals.push_back(at);
      }
      Bytes forward = big;
      run_streaming(p.pass, forward, base, arrivals, true);
      EXPECT_EQ(forward, big_transformed) << p.name << " round " << round;
      // The buffer now holds the transformed bytes, so this undoes them in place.
      run_streaming(p.pass, forward, base, arrivals, false);
      EXPECT_EQ(forward, big) << p.name << " round " << round;
    }
  }
}

// A segment between two multiples of kExecSegmentSize needs nothing before
// it: a reader can transform any part of an old file on its own.
TEST(ExecTransformRoundTrip, SegmentsTransformAlone) {
  const Bytes input = code_like(3 * kExecSegmentSize, 21);
  // The base is a multiple of the segment size, so the three parts cut below coincide with whole
  // segments of the file.
  const std::uint64_t base = 7 * kExecSegmentSize;
  for (const ExecTransform transform : {ExecTransform::kX86_64, ExecTransform::kArm64}) {
    Bytes all = input;
    apply_exec_transform(transform, 24, all, base);
    for (std::size_t segment = 0; segment < 3; ++segment) {
      Bytes part(input.begin() + static_cast<std::ptrdiff_t>(segment * kExecSegmentSize),
                 input.begin() + static_cast<std::ptrdiff_t>((segment + 1) * kExecSegmentSize));
      // A full segment must be finished entirely. No instruction may cross its end, so there is no
      // tail to keep for a next call.
      EXPECT_EQ(apply_exec_transform(transform, 24, part, base + segment * kExecSegmentSize),
                part.size());
      EXPECT_TRUE(std::equal(part.begin(), part.end(),
                             all.begin() + static_cast<std::ptrdiff_t>(segment * kExecSegmentSize)))
          << static_cast<int>(transform) << " segment " << segment;
    }
  }
}

// This test program is a real executable of the machine it runs on.
TEST(ExecTransformRoundTrip, UndoGivesBackARealExecutable) {
  FILE* file = std::fopen("/proc/self/exe", "rb");
  ASSERT_NE(file, nullptr);
  // At most 4 MiB are read, and the resize below shrinks the buffer to what was there. A larger
  // program is simply tested on its first part.
  Bytes self(std::size_t{4} << 20);
  self.resize(std::fread(self.data(), 1, self.size(), file));
  std::fclose(file);
  const ExecKind kind =
      detect_exec_kind(std::span(self).first(std::min(self.size(), kExecHeadBytes)));
#if defined(__x86_64__)
  EXPECT_EQ(kind, ExecKind::kElfX86_64);
#elif defined(__aarch64__)
  EXPECT_EQ(kind, ExecKind::kElfArm64);
#endif
  // Both transforms run on every machine: the undo has to work for any bytes, also for code of the
  // other instruction set.
  for (const ExecTransform transform : {ExecTransform::kX86_64, ExecTransform::kArm64}) {
    Bytes data = self;
    // Whatever the forward pass leaves undone at the end must fit in the tail allowance.
    EXPECT_GE(apply_exec_transform(transform, 24, data, 0) + kExecTransformTail, data.size());
    EXPECT_NE(data, self);
    // Undone in chunks of 64 KiB, each with the tail of the one before.
    std::size_t start = 0;
    while (start < data.size()) {
      const std::size_t end = std::min(data.size(), start + 65536);
      const std::size_t done =
          undo_exec_transform(transform, 24, std::span(data).subspan(start, end - start), start);
      // The loop has to end here, since the last bytes may stay unfinished. With no more data to
      // come, `start` would never reach the end.
      if (end == data.size()) break;
      start += done;
    }
    EXPECT_EQ(data, self) << static_cast<int>(transform);
  }
}

}  // namespace
