// SPDX-License-Identifier: MIT
// Detection of the executable kind and the branch transforms of x86-64 and
// 64-bit ARM code.
//
// x86-64. CALL (E8 d) and the common instructions with a RIP-relative
// operand (ModRM 00 reg 101, [RIP + d]: MOV, LEA, ADD, CMP, MOVSXD with and
// without REX.W, ALU and MOV with a byte immediate, SSE moves, MOVZX and
// MOVSX) carry a 32-bit displacement d, little-endian, counted from the end
// of the instruction; calls reach code, the others the program's data.
// Real ones reach no further than the code is long, so with 2^r at least
// that length, d lies in [-2^r, 2^r): its bits from r up are all equal. Such
// a d is replaced by the target, (d + p) mod 2^(r+1) with p the file offset
// of the instruction's end, sign-extended from bit r, which lies in the same
// class again. The undo sees the same opcode bytes and a displacement of the
// same class, takes the same decision and subtracts p. A reach no longer than
// needed leaves most chance patterns in code alone. (JMP, E9, can be
// rewritten the same way for measurement; most jumps stay inside their
// function, whose moves leave them as they are, and rewriting them made
// patches larger.)
// The scan decides left to right, and a decision must read bytes that no
// later decision changes. A rewrite at i changes bytes from i + 1 on, so
// after each decision the scan resumes at the last byte it read, or past
// the displacement it rewrote: a rejected call at its top byte, a prefix at
// the opcode or ModRM byte that failed, and so on. Every position it stops
// at is thus a fresh start, with nothing carried: a chunk ends where fewer
// than eight bytes remain. The scan also starts afresh at every multiple of
// kExecSegmentSize in the file, and no rewritten instruction crosses one, so
// that any segment between two such points can be transformed on its own
// (random access into a transformed old file).
//
// ARM64. Instructions are aligned little-endian 32-bit words. BL holds a
// 26-bit signed word offset: it becomes (offset + p/4) mod 2^26, p the word's
// file offset, and every BL is rewritten, since the opcode bits are kept. ADRP
// holds a 21-bit signed page offset (4 KiB pages): when it is within
// +-2^17 pages (+-512 MiB) it becomes the target page, (offset + p/4096)
// mod 2^18 sign-extended to 21 bits, which stays within that range. Words are
// taken at file offsets that are multiples of 4; a chunk ends at the last one.
#include "exec_transform.h"

#include <algorithm>
#include <array>

namespace kovrel {

namespace {

constexpr std::uint32_t load_le16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8;
}

constexpr std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

constexpr void store_le32(std::uint8_t* p, std::uint32_t value) {
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
  p[2] = static_cast<std::uint8_t>(value >> 16);
  p[3] = static_cast<std::uint8_t>(value >> 24);
}

constexpr std::uint16_t kElfX86_64Machine = 62;
constexpr std::uint16_t kElfAarch64Machine = 183;
constexpr std::uint32_t kPeAmd64Machine = 0x8664;
constexpr std::uint32_t kPeArm64Machine = 0xAA64;
constexpr std::uint32_t kMachO64Magic = 0xFEEDFACF;
constexpr std::uint32_t kMachOX86_64Cpu = 0x01000007;
constexpr std::uint32_t kMachOArm64Cpu = 0x0100000C;

// ELF: "\x7fELF", class 2 (64-bit), data 1 (little-endian), e_machine at 18.
ExecKind detect_elf(std::span<const std::uint8_t> head) {
  if (head.size() < 20 || head[0] != 0x7F || head[1] != 'E' || head[2] != 'L' ||
      head[3] != 'F' || head[4] != 2 || head[5] != 1) {
    return ExecKind::kNone;
  }
  switch (load_le16(head, 18)) {
    case kElfX86_64Machine:
      return ExecKind::kElfX86_64;
    case kElfAarch64Machine:
      return ExecKind::kElfArm64;
    default:
      return ExecKind::kNone;
  }
}

// PE/COFF: "MZ", the PE header's offset at 0x3C, "PE\0\0" there and the COFF
// Machine field after it, all within the head.
ExecKind detect_pe(std::span<const std::uint8_t> head) {
  if (head.size() < 0x40 || head[0] != 'M' || head[1] != 'Z') {
    return ExecKind::kNone;
  }
  const std::uint32_t pe = load_le32(head.data() + 0x3C);
  if (pe > head.size() || head.size() - pe < 6 || head[pe] != 'P' || head[pe + 1] != 'E' ||
      head[pe + 2] != 0 || head[pe + 3] != 0) {
    return ExecKind::kNone;
  }
  switch (load_le16(head, pe + 4)) {
    case kPeAmd64Machine:
      return ExecKind::kPeX86_64;
    case kPeArm64Machine:
      return ExecKind::kPeArm64;
    default:
      return ExecKind::kNone;
  }
}

// Mach-O: the little-endian 64-bit magic and the CPU type after it.
ExecKind detect_macho(std::span<const std::uint8_t> head) {
  if (head.size() < 8 || load_le32(head.data()) != kMachO64Magic) {
    return ExecKind::kNone;
  }
  switch (load_le32(head.data() + 4)) {
    case kMachOX86_64Cpu:
      return ExecKind::kMachOX86_64;
    case kMachOArm64Cpu:
      return ExecKind::kMachOArm64;
    default:
      return ExecKind::kNone;
  }
}

std::uint64_t load_le64(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint64_t{load_le32(bytes.data() + at)} |
         std::uint64_t{load_le32(bytes.data() + at + 4)} << 32;
}

// Widens `range` to cover [offset, offset + size) clipped to the file.
void cover(ExecRange& range, std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) {
  if (size == 0 || offset >= file_size) {
    return;
  }
  const std::uint64_t end = offset + std::min(size, file_size - offset);
  if (range.begin >= range.end) {
    range = {offset, end};
    return;
  }
  range.begin = std::min(range.begin, offset);
  range.end = std::max(range.end, end);
}

// ELF: the program header table (e_phoff at 32, e_phentsize at 54, e_phnum
// at 56); p_type at 0 (PT_LOAD = 1), p_flags at 4 (PF_X = 1), p_offset at 8,
// p_filesz at 32 of each entry.
ExecRange elf_code_range(std::span<const std::uint8_t> head, std::uint64_t file_size) {
  ExecRange range;
  if (head.size() < 64) {
    return range;
  }
  const std::uint64_t table = load_le64(head, 32);
  const std::uint32_t entry_size = load_le16(head, 54);
  const std::uint32_t count = load_le16(head, 56);
  if (entry_size < 40 || table > head.size()) {
    return range;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t at = table + std::uint64_t{i} * entry_size;
    if (at > head.size() || head.size() - at < 40) {
      return {};  // the table is not all in the head
    }
    const auto entry = static_cast<std::size_t>(at);
    if (load_le32(head.data() + entry) == 1 && (load_le32(head.data() + entry + 4) & 1) != 0) {
      cover(range, load_le64(head, entry + 8), load_le64(head, entry + 32), file_size);
    }
  }
  return range;
}

// PE: the section table after the optional header (NumberOfSections at
// PE+6, SizeOfOptionalHeader at PE+20, the table at PE+24+that); 40-byte
// entries with SizeOfRawData at 16, PointerToRawData at 20 and
// Characteristics at 36 (IMAGE_SCN_MEM_EXECUTE = 0x20000000).
ExecRange pe_code_range(std::span<const std::uint8_t> head, std::uint64_t file_size) {
  ExecRange range;
  const std::uint64_t pe = load_le32(head.data() + 0x3C);  // checked by detection
  if (head.size() - pe < 24) {
    return range;
  }
  const std::uint32_t count = load_le16(head, static_cast<std::size_t>(pe) + 6);
  const std::uint64_t table = pe + 24 + load_le16(head, static_cast<std::size_t>(pe) + 20);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t at = table + std::uint64_t{i} * 40;
    if (at > head.size() || head.size() - at < 40) {
      return {};
    }
    const auto entry = static_cast<std::size_t>(at);
    if ((load_le32(head.data() + entry + 36) & 0x20000000) != 0) {
      cover(range, load_le32(head.data() + entry + 20), load_le32(head.data() + entry + 16),
            file_size);
    }
  }
  return range;
}

// Mach-O: load commands from byte 32 (ncmds at 16), each with cmd and
// cmdsize; LC_SEGMENT_64 (0x19) has fileoff at 40, filesize at 48 and
// initprot at 60 (VM_PROT_EXECUTE = 4).
ExecRange macho_code_range(std::span<const std::uint8_t> head, std::uint64_t file_size) {
  ExecRange range;
  if (head.size() < 32) {
    return range;
  }
  const std::uint32_t count = load_le32(head.data() + 16);
  std::size_t at = 32;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at > head.size() || head.size() - at < 8) {
      return {};
    }
    const std::uint32_t command = load_le32(head.data() + at);
    const std::uint32_t command_size = load_le32(head.data() + at + 4);
    if (command_size < 8 || command_size > head.size() - at) {
      return {};
    }
    if (command == 0x19 && command_size >= 72 &&
        (load_le32(head.data() + at + 60) & 4) != 0) {
      cover(range, load_le64(head, at + 40), load_le64(head, at + 48), file_size);
    }
    at += command_size;
  }
  return range;
}

// The displacements that x86-64 rewrites: those in [-2^reach, 2^reach),
// whose bits from `reach` up are all equal. Such a word stays such a word
// when it is rewritten modulo 2^(reach + 1) and sign-extended.
struct X86Reach {
  unsigned bits;  // kExecMinReachBits to kExecMaxReachBits

  constexpr bool is_near(std::uint32_t value) const {
    const std::uint32_t high = value >> bits;
    return high == 0 || high == (~std::uint32_t{0} >> bits);
  }

  constexpr std::uint32_t rewrite(std::uint32_t value, std::uint32_t position,
                                  bool forward) const {
    const std::uint32_t mask = (std::uint32_t{2} << bits) - 1;
    std::uint32_t result = (forward ? value + position : value - position) & mask;
    if ((result >> bits) != 0) {
      result |= ~mask;
    }
    return result;
  }
};

// ARM64 BL (bits 31..26 = 100101) and ADRP (bit 31 = 1, bits 28..24 = 10000).
constexpr std::uint32_t kBlMask = 0xFC000000;
constexpr std::uint32_t kBlOpcode = 0x94000000;
constexpr std::uint32_t kBlImmediate = 0x03FFFFFF;
constexpr std::uint32_t kAdrpMask = 0x9F000000;
constexpr std::uint32_t kAdrpOpcode = 0x90000000;
// ADRP's kept fields: opcode bits and the destination register.
constexpr std::uint32_t kAdrpKept = 0x9F00001F;
// The 18-bit signed class of page offsets that ADRP is rewritten within.
constexpr std::uint32_t kAdrpMaskBits = (std::uint32_t{1} << 18) - 1;
constexpr std::uint32_t kAdrpSign = std::uint32_t{1} << 17;
constexpr std::uint32_t kAdrpHigh = 0x1FFFFF & ~kAdrpMaskBits;  // bits 20..18

constexpr std::uint32_t rewrite_bl(std::uint32_t word, std::uint32_t word_index, bool forward) {
  const std::uint32_t offset = word & kBlImmediate;
  const std::uint32_t result = forward ? offset + word_index : offset - word_index;
  return kBlOpcode | (result & kBlImmediate);
}

// ADRP's 21-bit immediate is immhi (bits 23..5) above immlo (bits 30..29).
constexpr std::uint32_t rewrite_adrp(std::uint32_t word, std::uint32_t page, bool forward) {
  const std::uint32_t offset = ((word >> 29) & 3) | ((word >> 3) & 0x1FFFFC);
  const std::uint32_t high = offset & kAdrpHigh;
  const bool in_class = (offset & kAdrpSign) != 0 ? high == kAdrpHigh : high == 0;
  if (!in_class) {
    return word;
  }
  std::uint32_t result = (forward ? offset + page : offset - page) & kAdrpMaskBits;
  if ((result & kAdrpSign) != 0) {
    result |= kAdrpHigh;
  }
  return (word & kAdrpKept) | (result & 3) << 29 | (result >> 2) << 5;
}

}  // namespace

ExecKind detect_exec_kind(std::span<const std::uint8_t> head) noexcept {
  if (const ExecKind kind = detect_elf(head); kind != ExecKind::kNone) {
    return kind;
  }
  if (const ExecKind kind = detect_pe(head); kind != ExecKind::kNone) {
    return kind;
  }
  return detect_macho(head);
}

ExecRange find_code_range(ExecKind kind, std::span<const std::uint8_t> head,
                          std::uint64_t file_size) noexcept {
  if (exec_transform_of(kind) == ExecTransform::kNone || detect_exec_kind(head) != kind) {
    return kind == ExecKind::kNone ? ExecRange{} : ExecRange{0, file_size};
  }
  ExecRange range;
  switch (kind) {
    case ExecKind::kElfX86_64:
    case ExecKind::kElfArm64:
      range = elf_code_range(head, file_size);
      break;
    case ExecKind::kPeX86_64:
    case ExecKind::kPeArm64:
      range = pe_code_range(head, file_size);
      break;
    case ExecKind::kMachOX86_64:
    case ExecKind::kMachOArm64:
      range = macho_code_range(head, file_size);
      break;
    case ExecKind::kNone:
      break;
  }
  return range.begin < range.end ? range : ExecRange{0, file_size};
}

namespace {

// How an instruction that the x86-64 transform may rewrite starts, by its
// first byte; every other byte starts nothing.
enum class X86Start : std::uint8_t {
  kNone,
  kCall,       // E8 d: CALL rel32
  kJump,       // E9 d: JMP rel32 (for measurement only)
  kRexW,       // 48 or 4C, opcode, ModRM, d: 64-bit operand
  kModRm,      // opcode, ModRM, d: 32-bit operand
  kGroupImm8,  // 80 or 83, ModRM, d, imm8: arithmetic and CMP with a byte
  kMovImm8,    // C6 05 d imm8: MOV byte
  kEscape,     // 0F, opcode, ModRM, d: SSE moves and compares, MOVZX, MOVSX
  kPrefix,     // 66, F2 or F3, 0F, opcode, ModRM, d: SSE with a prefix
};

constexpr std::array<X86Start, 256> make_x86_starts() {
  std::array<X86Start, 256> starts{};
  starts[0xE8] = X86Start::kCall;
  starts[0xE9] = X86Start::kJump;
  starts[0x48] = starts[0x4C] = X86Start::kRexW;
  for (const std::uint8_t opcode : {0x03, 0x39, 0x3B, 0x89, 0x8B, 0x8D}) {
    starts[opcode] = X86Start::kModRm;
  }
  starts[0x80] = starts[0x83] = X86Start::kGroupImm8;
  starts[0xC6] = X86Start::kMovImm8;
  starts[0x0F] = X86Start::kEscape;
  starts[0x66] = starts[0xF2] = starts[0xF3] = X86Start::kPrefix;
  return starts;
}

constexpr std::array<X86Start, 256> kX86Starts = make_x86_starts();

// ADD, CMP, MOVSXD, MOV and LEA: the opcodes taken after REX.W.
constexpr bool is_rex_w_opcode(std::uint8_t opcode) {
  return opcode == 0x63 || kX86Starts[opcode] == X86Start::kModRm;
}

// The opcodes taken after 0F: MOVUPS/MOVSD (10, 11), MOVAPS (28, 29),
// UCOMISS/COMISS (2E, 2F), ANDPS (54), XORPS (57), MOVZX (B6, B7) and MOVSX
// (BE, BF).
constexpr bool is_escape_opcode(std::uint8_t opcode) {
  switch (opcode) {
    case 0x10: case 0x11: case 0x28: case 0x29: case 0x2E: case 0x2F:
    case 0x54: case 0x57: case 0xB6: case 0xB7: case 0xBE: case 0xBF:
      return true;
    default:
      return false;
  }
}

// ModRM with mod 00 and r/m 101: [RIP + d].
constexpr bool is_rip_modrm(std::uint8_t modrm) { return (modrm & 0xC7) == 0x05; }

constexpr std::size_t kX86Lookahead = 8;  // bytes that a decision may read

// Whether the second byte fits the form that the first one starts: where it
// does not, the scan resumes at the second byte, whatever the form.
constexpr bool second_byte_fits(X86Start start, std::uint8_t second) {
  switch (start) {
    case X86Start::kCall:
    case X86Start::kJump:
      return true;
    case X86Start::kRexW:
      return is_rex_w_opcode(second);
    case X86Start::kModRm:
    case X86Start::kGroupImm8:
      return is_rip_modrm(second);
    case X86Start::kMovImm8:
      return second == 0x05;
    case X86Start::kEscape:
      return is_escape_opcode(second);
    case X86Start::kPrefix:
      return second == 0x0F;
    case X86Start::kNone:
      break;
  }
  return false;
}

// For each form, the second bytes that fit it, as a 256-bit set: with the
// form of the first byte, one look-up settles most positions of real code.
struct ByteSet {
  std::uint64_t words[4];

  constexpr bool contains(std::uint8_t byte) const {
    return ((words[byte >> 6] >> (byte & 63)) & 1) != 0;
  }
};

constexpr std::size_t kX86StartCount = static_cast<std::size_t>(X86Start::kPrefix) + 1;

constexpr std::array<ByteSet, kX86StartCount> make_second_bytes() {
  std::array<ByteSet, kX86StartCount> sets{};
  for (std::size_t start = 0; start < kX86StartCount; ++start) {
    for (unsigned byte = 0; byte < 256; ++byte) {
      if (second_byte_fits(static_cast<X86Start>(start), static_cast<std::uint8_t>(byte))) {
        sets[start].words[byte >> 6] |= std::uint64_t{1} << (byte & 63);
      }
    }
  }
  return sets;
}

constexpr std::array<ByteSet, kX86StartCount> kX86SecondBytes = make_second_bytes();

struct X86Shape {
  std::size_t displacement;  // from the first byte; 0: no instruction here
  std::size_t end;           // the instruction's length
  std::size_t resume;        // where the scan resumes when there is none
};

// What the opcode bytes at `p` say: where the displacement and the end of
// the instruction are, or where the scan resumes, at the last byte read.
constexpr X86Shape shape_x86_64(const std::uint8_t* p, unsigned forms) {
  const bool rip = (forms & kX86RipRelative) != 0;
  switch (kX86Starts[p[0]]) {
    case X86Start::kCall:
      return (forms & kX86Calls) != 0 ? X86Shape{1, 5, 0} : X86Shape{0, 0, 1};
    case X86Start::kJump:
      return (forms & kX86Jumps) != 0 ? X86Shape{1, 5, 0} : X86Shape{0, 0, 1};
    case X86Start::kRexW:
      if (!rip || !is_rex_w_opcode(p[1])) return {0, 0, 1};
      return is_rip_modrm(p[2]) ? X86Shape{3, 7, 0} : X86Shape{0, 0, 2};
    case X86Start::kModRm:
      return rip && is_rip_modrm(p[1]) ? X86Shape{2, 6, 0} : X86Shape{0, 0, 1};
    case X86Start::kGroupImm8:
      return rip && is_rip_modrm(p[1]) ? X86Shape{2, 7, 0} : X86Shape{0, 0, 1};
    case X86Start::kMovImm8:
      return rip && p[1] == 0x05 ? X86Shape{2, 7, 0} : X86Shape{0, 0, 1};
    case X86Start::kEscape:
      if (!rip || !is_escape_opcode(p[1])) return {0, 0, 1};
      return is_rip_modrm(p[2]) ? X86Shape{3, 7, 0} : X86Shape{0, 0, 2};
    case X86Start::kPrefix:
      if (!rip || p[1] != 0x0F) return {0, 0, 1};
      return is_rip_modrm(p[3]) ? X86Shape{4, 8, 0} : X86Shape{0, 0, 3};
    case X86Start::kNone:
      break;
  }
  return {0, 0, 1};
}

// One segment of the x86-64 scan: from a fresh start at `at` to `limit`,
// deciding at each position with kX86Lookahead bytes before `limit`. Returns
// where it stopped: a fresh start with fewer bytes than that before `limit`.
std::size_t scan_x86_64_segment(std::uint8_t* data, std::size_t at, std::size_t limit,
                                std::uint64_t offset, bool forward, unsigned forms,
                                X86Reach reach) {
  while (limit - at >= kX86Lookahead) {
    const auto start = static_cast<std::size_t>(kX86Starts[data[at]]);
    if (!kX86SecondBytes[start].contains(data[at + 1])) {
      ++at;
      continue;
    }
    const X86Shape shape = shape_x86_64(data + at, forms);
    if (shape.displacement == 0) {
      at += shape.resume;
      continue;
    }
    std::uint8_t* const field = data + at + shape.displacement;
    const std::uint32_t displacement = load_le32(field);
    if (!reach.is_near(displacement)) {
      at += shape.displacement + 3;  // resume at the top byte
      continue;
    }
    const auto end = static_cast<std::uint32_t>(offset + at + shape.end);
    store_le32(field, reach.rewrite(displacement, end, forward));
    at += shape.end;
  }
  return at;
}

}  // namespace

unsigned exec_reach_bits(std::uint64_t code_size) noexcept {
  unsigned bits = kExecMinReachBits;
  while (bits < kExecMaxReachBits && (std::uint64_t{1} << bits) < code_size) {
    ++bits;
  }
  return bits;
}

std::size_t transform_x86_64_code(std::span<std::uint8_t> chunk, std::uint64_t offset,
                                  bool forward, unsigned forms, unsigned reach_bits) noexcept {
  const X86Reach reach{std::clamp(reach_bits, kExecMinReachBits, kExecMaxReachBits)};
  std::size_t at = 0;
  while (true) {
    // The segment ends at the next multiple of kExecSegmentSize in the file.
    const std::uint64_t to_boundary = kExecSegmentSize - ((offset + at) & (kExecSegmentSize - 1));
    if (chunk.size() - at < to_boundary) {
      return scan_x86_64_segment(chunk.data(), at, chunk.size(), offset, forward, forms, reach);
    }
    // The segment ends in the chunk: its last bytes are final.
    const std::size_t limit = at + static_cast<std::size_t>(to_boundary);
    scan_x86_64_segment(chunk.data(), at, limit, offset, forward, forms, reach);
    at = limit;
  }
}

std::size_t transform_arm64_branches(std::span<std::uint8_t> chunk, std::uint64_t offset,
                                     bool forward, bool with_adrp) noexcept {
  std::uint8_t* const data = chunk.data();
  const std::size_t size = chunk.size();
  // Bytes before the first aligned word belong to a word that began before
  // the chunk: a caller that keeps the contract never has any.
  std::size_t at = static_cast<std::size_t>((4 - (offset & 3)) & 3);
  if (at > size) {
    return size;
  }
  for (; size - at >= 4; at += 4) {
    const std::uint32_t word = load_le32(data + at);
    const std::uint64_t position = offset + at;
    if ((word & kBlMask) == kBlOpcode) {
      store_le32(data + at, rewrite_bl(word, static_cast<std::uint32_t>(position >> 2), forward));
    } else if (with_adrp && (word & kAdrpMask) == kAdrpOpcode) {
      store_le32(data + at,
                 rewrite_adrp(word, static_cast<std::uint32_t>(position >> 12), forward));
    }
  }
  return at;
}

std::size_t apply_exec_transform(ExecTransform transform, unsigned reach_bits,
                                 std::span<std::uint8_t> chunk, std::uint64_t offset) noexcept {
  switch (transform) {
    case ExecTransform::kX86_64:
      return transform_x86_64_code(chunk, offset, true, kX86Calls | kX86RipRelative, reach_bits);
    case ExecTransform::kArm64:
      return transform_arm64_branches(chunk, offset, true, true);
    case ExecTransform::kNone:
      break;
  }
  return chunk.size();
}

std::size_t undo_exec_transform(ExecTransform transform, unsigned reach_bits,
                                std::span<std::uint8_t> chunk, std::uint64_t offset) noexcept {
  switch (transform) {
    case ExecTransform::kX86_64:
      return transform_x86_64_code(chunk, offset, false, kX86Calls | kX86RipRelative, reach_bits);
    case ExecTransform::kArm64:
      return transform_arm64_branches(chunk, offset, false, true);
    case ExecTransform::kNone:
      break;
  }
  return chunk.size();
}

}  // namespace kovrel
