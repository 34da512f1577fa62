// SPDX-License-Identifier: MIT
// The executable transform: relative call targets and data references of
// machine code rewritten as absolute ones before matching, so that code
// which moved between two builds, yet refers to the same functions and data,
// reads the same in both.
// The transform is undone on the rebuilt file. docs/FORMAT.md ("The
// executable transform") specifies it byte by byte.
//
// Both directions work in place on a chunk of the file given with its file
// offset, and need no state between chunks: a call finishes a prefix of the
// chunk and returns its length. The rest (at most kExecTransformTail bytes,
// an instruction that may continue past the chunk) is left as it is, and the
// caller presents it again at the start of the next chunk, at its own
// offset; at the end of the file (or of the range transformed) it stays as
// it is. Any cutting of a file into chunks so presented gives the bytes of
// one call over the whole file. A range is transformed by calls on it alone,
// starting at its first byte; the bytes outside it are never touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kovrel {

// What the first bytes of a file say it is. The values are stable: they may
// be stored.
enum class ExecKind : std::uint8_t {
  kNone = 0,
  kElfX86_64 = 1,
  kElfArm64 = 2,
  kPeX86_64 = 3,
  kPeArm64 = 4,
  kMachOX86_64 = 5,
  kMachOArm64 = 6,
};

// The transform itself, one per instruction set. The values are stable: a
// patch records this one.
enum class ExecTransform : std::uint8_t {
  kNone = 0,
  kX86_64 = 1,  // CALL rel32 and RIP-relative operands
  kArm64 = 2,   // BL imm26 and ADRP
};

// The head of a file that detection and find_code_range read; a shorter file
// is read whole.
inline constexpr std::size_t kExecHeadBytes = 65536;
// The most bytes that a transform call leaves unfinished at a chunk's end.
inline constexpr std::size_t kExecTransformTail = 7;
// The transforms start afresh at every multiple of this file offset, so
// that a segment between two of them (or a range's start or end) is
// transformed the same alone as within the whole file.
inline constexpr std::uint64_t kExecSegmentSize = 65536;

// The kind of executable whose first bytes are `head` (the first
// kExecHeadBytes of the file, or all of a shorter one): a 64-bit
// little-endian ELF, PE/COFF or Mach-O file for x86-64 or 64-bit ARM, or
// kNone for anything else (other machines, 32-bit files, universal Mach-O).
ExecKind detect_exec_kind(std::span<const std::uint8_t> head) noexcept;

// A range of file offsets, [begin, end).
struct ExecRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// The part of an executable of `kind` to transform: from the start of its
// first executable segment (ELF PT_LOAD with PF_X, Mach-O LC_SEGMENT_64 with
// execute permission) or section (PE IMAGE_SCN_MEM_EXECUTE) to the end of
// its last, as the headers in `head` (see detect_exec_kind) say, within
// [0, file_size). The whole file when the head holds no such entry; an empty
// range for kNone. Data outside the code is left alone, where rewriting
// chance opcode bytes only costs.
ExecRange find_code_range(ExecKind kind, std::span<const std::uint8_t> head,
                          std::uint64_t file_size) noexcept;

// The transform for a kind of executable (kNone for kNone and unknown values).
constexpr ExecTransform exec_transform_of(ExecKind kind) noexcept {
  switch (kind) {
    case ExecKind::kElfX86_64:
    case ExecKind::kPeX86_64:
    case ExecKind::kMachOX86_64:
      return ExecTransform::kX86_64;
    case ExecKind::kElfArm64:
    case ExecKind::kPeArm64:
    case ExecKind::kMachOArm64:
      return ExecTransform::kArm64;
    case ExecKind::kNone:
      break;
  }
  return ExecTransform::kNone;
}

// How far the x86-64 transform reaches: displacements in [-2^reach_bits,
// 2^reach_bits) are rewritten, the rest left. A patch records the value.
inline constexpr unsigned kExecMinReachBits = 16;
inline constexpr unsigned kExecMaxReachBits = 30;

// The reach for code of `code_size` bytes (the larger of the old and new
// files' code ranges): the smallest power of two that covers it, within
// [kExecMinReachBits, kExecMaxReachBits]. Reaching further only rewrites
// more chance patterns; reaching less leaves real calls.
unsigned exec_reach_bits(std::uint64_t code_size) noexcept;

// Applies `transform` in place to `chunk`, the file's bytes from file offset
// `offset` on, with `reach_bits` (clamped to the bounds above; ARM64 does not
// use it). Returns the length of the finished prefix; the bytes after it (at
// most kExecTransformTail) are unchanged and belong at the start of the next
// chunk. kNone (or an unknown value) finishes the whole chunk unchanged.
// `offset` may be any value (positions wrap modulo 2^64).
std::size_t apply_exec_transform(ExecTransform transform, unsigned reach_bits,
                                 std::span<std::uint8_t> chunk, std::uint64_t offset) noexcept;

// The exact inverse of apply_exec_transform with the same `reach_bits`, with
// the same chunk contract: undoing the chunks of a transformed file,
// presented as above, gives back the file's bytes.
std::size_t undo_exec_transform(ExecTransform transform, unsigned reach_bits,
                                std::span<std::uint8_t> chunk, std::uint64_t offset) noexcept;

// The passes behind the two calls above, with the choice of instructions
// open, for measurement: `forward` applies, otherwise undoes. Same chunk
// contract. x86-64 `forms` is a set of the flags below; the transforms above
// are (kX86Calls | kX86RipRelative) and (with_adrp = true).
inline constexpr unsigned kX86Calls = 1;        // CALL rel32 (E8)
inline constexpr unsigned kX86Jumps = 2;        // JMP rel32 (E9)
inline constexpr unsigned kX86RipRelative = 4;  // operands [RIP + disp32]
std::size_t transform_x86_64_code(std::span<std::uint8_t> chunk, std::uint64_t offset,
                                  bool forward, unsigned forms, unsigned reach_bits) noexcept;
std::size_t transform_arm64_branches(std::span<std::uint8_t> chunk, std::uint64_t offset,
                                     bool forward, bool with_adrp) noexcept;

}  // namespace kovrel
