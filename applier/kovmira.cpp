// The kovmira command: checks a patch's header, opens one decompressor per
// stream, rebuilds the new file in memory and puts it in place whole.
#include "applier/kovmira.h"

#include <bzlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>

#include "common/diagnostics.h"
#include "common/file_access.h"
#include "common/output_file.h"
#include "common/patch_format.h"

namespace {

// Owners release in reverse order of acquisition when a fuzz build throws out
// of `fatal`; the success path closes each one explicitly, in order, and checks
// what the order requires.
struct BzReadCloser {
  void operator()(BZFILE* reader) const {
    int bz2err = BZ_OK;
    BZ2_bzReadClose(&bz2err, reader);
  }
};
using BzReader = std::unique_ptr<BZFILE, BzReadCloser>;

// One compressed stream of the patch: a handle of its own on the patch file,
// positioned at the stream's first byte, and the decompressor reading it. The
// reader is declared last so that it is destroyed before its handle.
struct PatchStream {
  StreamOwner file;
  BzReader reader;
  int bz2err = BZ_OK;  // the library's code from the latest call on this stream
  bool taken = false;  // some run has taken bytes from this stream
  bool ended = false;  // a read has met the stream's end marker
};

[[noreturn]] void refuse_corrupt_patch() { fatal("Corrupt patch\n"); }

StreamOwner open_patch(const char* patch_path) {
  StreamOwner file(open_stream(patch_path, "r"));
  if (!file) fatal_errno("fopen(%s)", patch_path);
  return file;
}

// Reads the 32-byte header and checks the magic and the signs of its fields.
// A file shorter than the header is a corrupt patch, not a read error.
PatchHeader read_header(const char* patch_path) {
  StreamOwner file = open_patch(patch_path);
  std::uint8_t bytes[kHeaderSize];
  if (std::fread(bytes, 1, kHeaderSize, file.get()) < kHeaderSize) {
    if (std::feof(file.get())) refuse_corrupt_patch();
    fatal_errno("fread(%s)", patch_path);
  }
  if (!has_patch_magic(bytes)) refuse_corrupt_patch();
  const PatchHeader header = decode_header(bytes);
  if (header.control_stream_size < 0 || header.diff_stream_size < 0 ||
      header.new_file_size < 0) {
    refuse_corrupt_patch();
  }
  if (std::fclose(file.release()) != 0) fatal_errno("fclose(%s)", patch_path);
  return header;
}

// Opens the patch again at byte `start` and a decompressor on it. A start
// beyond the end of the file is not an error here; the first read says so.
PatchStream open_patch_stream(const char* patch_path, std::int64_t start) {
  PatchStream stream{open_patch(patch_path), nullptr};
  if (::fseeko(stream.file.get(), static_cast<off_t>(start), SEEK_SET) != 0) {
    fatal_errno("fseeko(%s, %lld)", patch_path, static_cast<long long>(start));
  }
  stream.reader.reset(
      BZ2_bzReadOpen(&stream.bz2err, stream.file.get(), 0, 0, nullptr, 0));
  if (!stream.reader) fatal("BZ2_bzReadOpen, bz2err = %d", stream.bz2err);
  return stream;
}

// Decompresses exactly `len` bytes to dst or refuses the patch. A zero length
// always passes; a negative one is refused by the library (BZ_PARAM_ERROR).
// The end of the stream, damaged data and a truncated file all show up as a
// short count or an error code.
void read_run(PatchStream& stream, std::uint8_t* dst, std::int32_t len) {
  const int got = BZ2_bzRead(&stream.bz2err, stream.reader.get(), dst, len);
  if (got < len || (stream.bz2err != BZ_OK && stream.bz2err != BZ_STREAM_END)) {
    refuse_corrupt_patch();
  }
  if (len > 0) stream.taken = true;
  // A later zero-length read resets bz2err to BZ_OK, so the end is kept here.
  if (stream.bz2err == BZ_STREAM_END) stream.ended = true;
}

// The most one bzip2 block can decode to: at most 900,000 bytes reach the
// final run-length stage, where every 5 of them (4 equal bytes and a count)
// give at most 4 + 255 bytes.
constexpr long long kMaxBlockOutput = 900'000LL / 5 * 259 + 259;

// bzip2 compares a block's CRC only after the whole block has been decoded,
// and damage can make a block decode longer than it was written: the runs
// could then take wrong bytes while every read passed. So a stream that gave
// bytes is read on, its output discarded, until its end marker or until more
// than a block's worth has come out; either way the block that held the last
// byte taken has been checked. A surplus still changes nothing if it is
// intact; a stream that no run read stays unread.
void check_last_block(PatchStream& stream) {
  if (!stream.taken || stream.ended) return;
  std::uint8_t sink[1 << 16];
  long long drained = 0;
  stream.bz2err = BZ_OK;
  while (stream.bz2err == BZ_OK && drained <= kMaxBlockOutput) {
    drained += BZ2_bzRead(&stream.bz2err, stream.reader.get(), sink,
                          static_cast<int>(sizeof sink));
  }
  if (stream.bz2err != BZ_OK && stream.bz2err != BZ_STREAM_END) {
    refuse_corrupt_patch();
  }
}

ControlTriple read_triple(PatchStream& control) {
  std::uint8_t field[kOffsetFieldSize];
  read_run(control, field, kOffsetFieldSize);
  const std::int32_t diff_len = decode_offset(field);
  read_run(control, field, kOffsetFieldSize);
  const std::int32_t extra_len = decode_offset(field);
  read_run(control, field, kOffsetFieldSize);
  const std::int32_t old_seek = decode_offset(field);
  return ControlTriple{diff_len, extra_len, old_seek};
}

// Adds old[old_pos + i] to dst[i], modulo 256, for every i < len whose old
// position (taken modulo 2^32) lies in [0, old_size); other bytes of dst stay
// as they are. len <= 2^31 - 1 and old_size <= 2^31 - 2, so the positions of
// one run form a single interval modulo 2^32 that meets [0, old_size) at most
// once: either from the start (old_pos inside the file) or from the index at
// which the position wraps to 0 (old_pos "negative" or beyond the end).
void add_old_bytes(std::uint8_t* dst, std::int32_t len,
                   const std::uint8_t* old_data, std::int32_t old_size,
                   std::uint32_t old_pos) {
  const auto run = static_cast<std::uint64_t>(len);
  const auto old_len = static_cast<std::uint32_t>(old_size);
  std::uint64_t first;  // first index of the run that meets the old file
  std::uint64_t end;    // one past the last such index
  const std::uint8_t* src;
  if (old_pos < old_len) {
    first = 0;
    end = std::min<std::uint64_t>(run, old_len - old_pos);
    src = old_data + old_pos;
  } else {
    first = 0u - old_pos;  // steps until the position wraps to 0
    end = std::min<std::uint64_t>(run, first + old_len);
    src = old_data;
  }
  if (first >= end) return;
  std::uint8_t* out = dst + first;
  const std::uint64_t count = end - first;
  for (std::uint64_t k = 0; k < count; ++k) {
    out[k] = static_cast<std::uint8_t>(out[k] + src[k]);
  }
}

/*
 * Reconstruction.
 *
 * The new file is produced front to back by control triples (diff_len,
 * extra_len, old_seek), read 24 bytes at a time from the control stream. Two
 * cursors move through it: new_pos, the next byte of the new file to produce,
 * always in [0, new_size], and old_pos, the old byte that pairs with the next
 * diff byte. Per triple:
 *
 *   1. diff_len bytes of the diff stream are decompressed straight into the
 *      new buffer at new_pos, and the old bytes from old_pos on are added to
 *      them in place (bytewise, modulo 256). Where the old position lies
 *      outside the old file nothing is added: the diff byte stands as is.
 *   2. new_pos and old_pos advance by diff_len.
 *   3. extra_len bytes of the extra stream are decompressed straight into the
 *      new buffer at new_pos; new_pos advances by extra_len.
 *   4. old_pos moves by old_seek, which may be negative.
 *
 * Every length comes from the patch and is untrusted: before its run is read,
 * it must be non-negative and fit in the space left, len <= new_size - new_pos
 * (never new_pos + len, which could overflow). So new_pos never passes
 * new_size and the loop ends exactly when the new file is complete. Reads that
 * come up short or meet damaged data refuse the patch.
 *
 * old_pos is only ever a pairing hint: a malformed patch can push it anywhere,
 * so it is kept in uint32_t and all its arithmetic wraps modulo 2^32 without
 * undefined behaviour; add_old_bytes clips every run to the old file, so no
 * byte outside it is read.
 *
 * Triples, diff bytes and extra bytes beyond what the new file needs are
 * never used: a surplus is not an error. It is only decoded (check_last_block)
 * so that the CRC of the last block a run took bytes from is verified.
 */
void rebuild_new_file(PatchStream& control, PatchStream& diff,
                      PatchStream& extra, const LoadedFile& old_file,
                      std::uint8_t* new_data, std::int32_t new_size) {
  std::int32_t new_pos = 0;
  std::uint32_t old_pos = 0;
  while (new_pos < new_size) {
    const ControlTriple triple = read_triple(control);

    if (triple.diff_len < 0 || triple.diff_len > new_size - new_pos) {
      refuse_corrupt_patch();
    }
    read_run(diff, new_data + new_pos, triple.diff_len);
    add_old_bytes(new_data + new_pos, triple.diff_len, old_file.data.get(),
                  old_file.size, old_pos);
    new_pos += triple.diff_len;
    old_pos += static_cast<std::uint32_t>(triple.diff_len);

    if (triple.extra_len < 0 || triple.extra_len > new_size - new_pos) {
      refuse_corrupt_patch();
    }
    read_run(extra, new_data + new_pos, triple.extra_len);
    new_pos += triple.extra_len;
    old_pos += static_cast<std::uint32_t>(triple.old_seek);
  }
}

// Replaces whatever is at new_path with the `size` bytes at `data`, whole or
// not at all (see open_output). Every failure names the new path.
void write_new_file(const char* new_path, const std::uint8_t* data,
                    std::size_t size) {
  OutputFile out;
  if (!open_output(new_path, &out)) fatal_errno("%s", new_path);
  Descriptor fd(out.fd);
  if (!write_fully(fd.fd, data, size)) fatal_errno("%s", new_path);
  if (!sync_output(out)) fatal_errno("%s", new_path);
  if (::close(fd.release()) != 0) fatal_errno("%s", new_path);
  if (!commit_output(&out)) fatal_errno("%s", new_path);
}

}  // namespace

int kovmira_main(int argc, char** argv) {
  const auto [old_path, new_path, patch_path] =
      require_three_paths(argc, argv, "kovmira");

  const PatchHeader header = read_header(patch_path);

  // Stream starts in 64 bits: the sum of two header fields can pass 2^31.
  const std::int64_t control_start = kHeaderSize;
  const std::int64_t diff_start = control_start + header.control_stream_size;
  const std::int64_t extra_start = diff_start + header.diff_stream_size;
  PatchStream control = open_patch_stream(patch_path, control_start);
  PatchStream diff = open_patch_stream(patch_path, diff_start);
  PatchStream extra = open_patch_stream(patch_path, extra_start);

  LoadedFile old_file = load_file(old_path);

  // One spare byte, like a loaded file, so that an empty new file still has a
  // buffer to point at.
  std::unique_ptr<std::uint8_t[]> new_data =
      allocate_bytes(static_cast<std::size_t>(header.new_file_size) + 1);
  if (!new_data) fatal_errno();

  rebuild_new_file(control, diff, extra, old_file, new_data.get(),
                   header.new_file_size);
  check_last_block(control);
  check_last_block(diff);
  check_last_block(extra);

  // The readers' codes at close are of no interest: everything needed is read.
  BZ2_bzReadClose(&control.bz2err, control.reader.release());
  BZ2_bzReadClose(&diff.bz2err, diff.reader.release());
  BZ2_bzReadClose(&extra.bz2err, extra.reader.release());
  if (std::fclose(control.file.release()) != 0) {
    fatal_errno("fclose(%s)", patch_path);
  }
  if (std::fclose(diff.file.release()) != 0) {
    fatal_errno("fclose(%s)", patch_path);
  }
  if (std::fclose(extra.file.release()) != 0) {
    fatal_errno("fclose(%s)", patch_path);
  }

  // Only now, with the old file and the patch read completely and closed, is
  // the new path touched; it may name either of them.
  write_new_file(new_path, new_data.get(),
                 static_cast<std::size_t>(header.new_file_size));

  new_data.reset();
  old_file.data.reset();
  return 0;
}
