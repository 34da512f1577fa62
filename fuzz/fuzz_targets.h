// SPDX-License-Identifier: MIT
// The fuzz targets, shared by the libFuzzer entry points and the corpus
// replay driver so that both run exactly the same code on an input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The apply target's old files: 0 is the old file of the seed patches (4 KB of
// text), 1 is empty, 2 is 300 random bytes. The byte of a patch at
// kOldFileSelector picks one (modulo the count); 0 in every patch kovrel writes
// below 4 GiB, and cleared before the patch is applied.
inline constexpr int kFuzzOldFileCount = 4;
inline constexpr std::size_t kOldFileSelector = 12;
std::vector<std::uint8_t> fuzz_old_file(int index);
// A small x86-64 ELF file of calls, with `moved` bytes inserted before them
// and every call relinked: 0 gives the old file of index 3, which format 2
// transforms.
std::vector<std::uint8_t> fuzz_exec_file(std::size_t moved);

// Applies `data` as a patch to one of a few fixed old files (chosen by byte
// 12, which the applier never reads: byte 4 of control_stream_size) through
// kovrel_apply_buffers, on one thread and on 2 to 4 (byte 13 % 3, equally
// unread). A refusal is an ordinary result. Aborts unless both calls give the
// same status (and on success the same bytes), the status is KOVREL_OK or
// KOVREL_ERROR_CORRUPT_PATCH, an accepted patch gives exactly the model's new
// file, a patch whose streams are whole and whose content the model applies
// is accepted, and the calls leave no thread or descriptor behind.
// Always returns 0.
int fuzz_apply_patch(const std::uint8_t* data, std::size_t size);

// Applies `data` after its first byte as a format-2 patch to the apply
// target's old file of the size its header names (else the first), on one
// thread and on 2 to 4 (byte 0 >> 1 % 3); bit 0 of byte 0 first recomputes
// the table check and the blocks check over the bytes as they are. Aborts
// unless both calls give the same status (and on success the same bytes),
// the status is KOVREL_OK, KOVREL_ERROR_CORRUPT_PATCH or
// KOVREL_ERROR_WRONG_OLD_FILE, an accepted patch's bytes have its new
// digest, and the calls leave no thread or descriptor behind. Always
// returns 0.
int fuzz_format2(const std::uint8_t* data, std::size_t size);

// The same checks; returns the library's status.
int fuzz_apply_status(const std::uint8_t* data, std::size_t size);

// Splits `data` into an old and a new file (bytes 0-1: old length modulo the
// rest), creates a patch with kovrel_create_to_buffer (on 1 to 4 threads, by
// the input's length), checks that the patch is well formed, applies it with
// kovrel_apply_buffers and aborts unless the result equals the new file.
// Always returns 0.
int fuzz_round_trip(const std::uint8_t* data, std::size_t size);

// Checks the offset field codec: encode/decode round trips, the bytes that
// decode must ignore, and the header codec. Aborts on any violation.
// Always returns 0.
int fuzz_offset_codec(const std::uint8_t* data, std::size_t size);

// Builds an input with runs of every length from `data` (byte pairs: a byte
// and its repeat count, the pattern repeated), compresses it with the
// block-parallel encoder at block size 1 or 2 (so that small inputs cross
// block boundaries) and aborts unless the stream equals libbz2's writer's.
// Always returns 0.
int fuzz_bzip2_blocks(const std::uint8_t* data, std::size_t size);

// Feeds `data` to the applier's bzip2 block decoder as one block (byte 0:
// block size, byte 1: bits dropped from the end and the output chunk size,
// then the block's bits after its marker) and aborts unless every block it
// accepts is decoded by libbz2, wrapped as a one-block stream, to the same
// bytes. Always returns 0.
int fuzz_bzip2_block_decoder(const std::uint8_t* data, std::size_t size);

// Reads `data` as a tree patch's manifest (unpacked) and aborts when one it
// accepts breaks a rule the applier relies on (an unsafe path, paths out of
// order or under no directory, a reference forward or to the wrong kind,
// sizes that do not add up), or does not read back unchanged once written.
// Always returns 0.
int fuzz_tree_manifest(const std::uint8_t* data, std::size_t size);
