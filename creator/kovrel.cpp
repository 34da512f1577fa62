// The kovrel command: loads and sorts the old file, scans the new file
// against it and writes the three compressed streams behind the header.
#include "creator/kovrel.h"

#include <bzlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <sys/types.h>

#include "common/diagnostics.h"
#include "common/file_access.h"
#include "common/output_file.h"
#include "common/patch_format.h"
#include "creator/delta_scan.h"
#include "creator/suffix_array.h"

namespace {

// Abandons a compressor that a failure left open; the normal path closes it
// with BZ2_bzWriteClose itself and checks the result.
struct CompressorAbandoner {
  void operator()(BZFILE* bz) const {
    int ignored;
    BZ2_bzWriteClose(&ignored, bz, 1, nullptr, nullptr);
  }
};
using CompressorOwner = std::unique_ptr<BZFILE, CompressorAbandoner>;

std::unique_ptr<std::int32_t[]> allocate_entries(std::size_t count) {
  std::unique_ptr<std::int32_t[]> buf(new (std::nothrow) std::int32_t[count]);
  if (!buf) errno = ENOMEM;
  return buf;
}

CompressorOwner open_compressor(std::FILE* patch, int* bz2err) {
  CompressorOwner bz(BZ2_bzWriteOpen(bz2err, patch, kBzBlockSize, 0,
                                     kBzWorkFactor));
  if (!bz) fatal("BZ2_bzWriteOpen, bz2err = %d", *bz2err);
  return bz;
}

void close_compressor(CompressorOwner bz, int* bz2err) {
  BZ2_bzWriteClose(bz2err, bz.release(), 0, nullptr, nullptr);
  if (*bz2err != BZ_OK) fatal("BZ2_bzWriteClose, bz2err = %d", *bz2err);
}

// Compresses buf[0..len) as one complete stream, in a single write.
void write_stream(std::FILE* patch, const std::uint8_t* buf, std::int32_t len,
                  int* bz2err) {
  CompressorOwner bz = open_compressor(patch, bz2err);
  // The library's interface takes a non-const buffer but only reads it.
  BZ2_bzWrite(bz2err, bz.get(), const_cast<std::uint8_t*>(buf), len);
  if (*bz2err != BZ_OK) fatal("BZ2_bzWrite, bz2err = %d", *bz2err);
  close_compressor(std::move(bz), bz2err);
}

// The end of a stream just closed. A position beyond 2^31 - 1 cannot be
// recorded in the header's 32-bit fields, so such a patch is refused rather
// than written with a wrong size.
std::int32_t tell_stream_end(std::FILE* patch, const char* patch_path) {
  const off_t pos = ftello(patch);
  if (pos == -1) fatal_errno("ftello");
  if (pos > INT32_MAX) {
    fatal("%s: patch too large: a stream ends beyond byte %d", patch_path,
          INT32_MAX);
  }
  return static_cast<std::int32_t>(pos);
}

// Takes the scan's triples: writes their fields to the control compressor at
// once and rebuilds the diff and extra bytes they describe, the diff bytes as
// new - old (modulo 256). A failing compressed write ends the tool.
struct TripleWriter {
  const std::uint8_t* old_data;
  const std::uint8_t* new_data;
  BZFILE* control;
  int* bz2err;
  std::uint8_t* diff_buf;
  std::uint8_t* extra_buf;
  std::int32_t diff_fill = 0;
  std::int32_t extra_fill = 0;
  std::int32_t new_pos = 0;
  std::int64_t old_pos = 0;
};

bool write_triples(void* context, const ControlTriple* triples,
                   std::size_t count) {
  TripleWriter& w = *static_cast<TripleWriter*>(context);
  for (std::size_t i = 0; i < count; ++i) {
    const ControlTriple& t = triples[i];
    for (const std::int32_t value : {t.diff_len, t.extra_len, t.old_seek}) {
      std::uint8_t field[kOffsetFieldSize];
      encode_offset(value, field);
      BZ2_bzWrite(w.bz2err, w.control, field,
                  static_cast<int>(kOffsetFieldSize));
      if (*w.bz2err != BZ_OK) fatal("BZ2_bzWrite, bz2err = %d", *w.bz2err);
    }
    for (std::int32_t k = 0; k < t.diff_len; ++k) {
      w.diff_buf[w.diff_fill + k] = static_cast<std::uint8_t>(
          w.new_data[w.new_pos + k] - w.old_data[w.old_pos + k]);
    }
    w.diff_fill += t.diff_len;
    w.new_pos += t.diff_len;
    if (t.extra_len > 0) {
      std::memcpy(w.extra_buf + w.extra_fill, w.new_data + w.new_pos,
                  static_cast<std::size_t>(t.extra_len));
    }
    w.extra_fill += t.extra_len;
    w.new_pos += t.extra_len;
    w.old_pos += std::int64_t{t.diff_len} + t.old_seek;
  }
  return true;
}

}  // namespace

int kovrel_main(int argc, char** argv) {
  const auto [old_path, new_path, patch_path] =
      require_three_paths(argc, argv, "kovrel");

  // The old file is loaded and sorted before the new file is even opened;
  // rank is released before the new file is loaded to lower the peak memory.
  LoadedFile old_file = load_file(old_path);
  const std::size_t entries = static_cast<std::size_t>(old_file.size) + 1;
  std::unique_ptr<std::int32_t[]> sa = allocate_entries(entries);
  if (!sa) fatal_errno();
  std::unique_ptr<std::int32_t[]> rank = allocate_entries(entries);
  if (!rank) fatal_errno();
  build_suffix_array(old_file.data.get(), old_file.size, sa.get(), rank.get());
  rank.reset();

  LoadedFile new_file = load_file(new_path);
  const std::size_t new_bytes = static_cast<std::size_t>(new_file.size) + 1;
  std::unique_ptr<std::uint8_t[]> diff_buf = allocate_bytes(new_bytes);
  if (!diff_buf) fatal_errno();
  std::unique_ptr<std::uint8_t[]> extra_buf = allocate_bytes(new_bytes);
  if (!extra_buf) fatal_errno();

  // The patch goes to a temporary file that replaces the patch path only when
  // it is complete; every diagnostic still names the path the user gave.
  OutputFile out;
  if (!open_output(patch_path, &out)) fatal_errno("%s", patch_path);
  StreamOwner patch(fdopen(out.fd, "w"));
  if (!patch) fatal_errno("%s", patch_path);

  PatchHeader header{0, 0, new_file.size};
  std::uint8_t header_bytes[kHeaderSize];
  encode_header(header, header_bytes);
  if (std::fwrite(header_bytes, kHeaderSize, 1, patch.get()) != 1) {
    fatal_errno("fwrite(%s)", patch_path);
  }

  int bz2err = BZ_OK;
  CompressorOwner control = open_compressor(patch.get(), &bz2err);
  TripleWriter fill{old_file.data.get(), new_file.data.get(), control.get(),
                    &bz2err, diff_buf.get(), extra_buf.get()};
  if (delta_scan(old_file.data.get(), old_file.size, sa.get(),
                 new_file.data.get(), new_file.size, 1,
                 TripleSink{write_triples, &fill}) == ScanStatus::kNoMemory) {
    errno = ENOMEM;
    fatal_errno();
  }
  close_compressor(std::move(control), &bz2err);
  const std::int32_t control_end = tell_stream_end(patch.get(), patch_path);
  header.control_stream_size = control_end - static_cast<std::int32_t>(kHeaderSize);

  write_stream(patch.get(), diff_buf.get(), fill.diff_fill, &bz2err);
  const std::int32_t diff_end = tell_stream_end(patch.get(), patch_path);
  header.diff_stream_size = diff_end - control_end;

  write_stream(patch.get(), extra_buf.get(), fill.extra_fill, &bz2err);

  if (fseeko(patch.get(), 0, SEEK_SET) != 0) fatal_errno("fseeko");
  encode_header(header, header_bytes);
  if (std::fwrite(header_bytes, kHeaderSize, 1, patch.get()) != 1) {
    fatal_errno("fwrite(%s)", patch_path);
  }
  // Flushing and syncing belong to closing: their failures are the close's.
  if (std::fflush(patch.get()) != 0) fatal_errno("fclose");
  if (!sync_output(out)) fatal_errno("fclose");
  if (std::fclose(patch.release()) != 0) fatal_errno("fclose");
  if (!commit_output(&out)) fatal_errno("%s", patch_path);

  diff_buf.reset();
  extra_buf.reset();
  sa.reset();
  old_file.data.reset();
  new_file.data.reset();
  return 0;
}
