// Stand-in for the triple-sink form of the delta scan: runs the sequential
// scan into an in-memory control stream and replays its triples.
#include "creator/scan_sink.h"

#include <bzlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/file_access.h"
#include "creator/delta_scan.h"

// Compresses every control triple into memory first, then decompresses them in batches for the
// sink, so no triple arrives until the scan has finished. A sink that returns false therefore cuts
// short only the replay. The diff and extra bytes go to scratch buffers released on return.
ScanStatus delta_scan_to_sink(const std::uint8_t* old_data, std::int32_t old_size,
                              const std::int32_t* sa, const std::uint8_t* new_data,
                              std::int32_t new_size, unsigned /*threads*/, TripleSink sink) {
  // The extra byte keeps the size above zero when the new file is empty.
  const std::size_t bytes = static_cast<std::size_t>(new_size) + 1;
  std::unique_ptr<std::uint8_t[]> diff = allocate_bytes(bytes);
  std::unique_ptr<std::uint8_t[]> extra = allocate_bytes(bytes);
  char* text = nullptr;
  std::size_t text_size = 0;
  std::FILE* mem = open_memstream(&text, &text_size);
  if (!diff || !extra || mem == nullptr) {
    if (mem != nullptr) std::fclose(mem);
    std::free(text);
    return ScanStatus::kNoMemory;
  }
  int bz2err = BZ_OK;
  BZFILE* control = BZ2_bzWriteOpen(&bz2err, mem, 1, 0, 0);
  delta_scan(old_data, old_size, sa, new_data, new_size, diff.get(), extra.get(), control,
             &bz2err);
  // Closing the compressor writes its last block into mem; only after fclose are text and
  // text_size final.
  BZ2_bzWriteClose(&bz2err, control, 0, nullptr, nullptr);
  std::fclose(mem);

  bz_stream strm{};
  BZ2_bzDecompressInit(&strm, 0, 0);
  strm.next_in = text;
  strm.avail_in = static_cast<unsigned>(text_size);
  // A whole number of triples, so a full buffer never splits one between rounds.
  std::vector<std::uint8_t> fields(kTripleSize * 1024);
  ScanStatus status = ScanStatus::kDone;
  int rc = BZ_OK;
  while (rc == BZ_OK && status == ScanStatus::kDone) {
    strm.next_out = reinterpret_cast<char*>(fields.data());
    strm.avail_out = static_cast<unsigned>(fields.size());
    rc = BZ2_bzDecompress(&strm);
    const std::size_t got = (fields.size() - strm.avail_out) / kTripleSize;
    std::vector<ControlTriple> triples(got);
    for (std::size_t t = 0; t < got; ++t) {
      const std::uint8_t* f = fields.data() + t * kTripleSize;
      triples[t] = {decode_offset(f), decode_offset(f + 8), decode_offset(f + 16)};
    }
    // The round that ends the stream still delivers its triples, since rc is tested only
    // afterwards. The array dies with the round, so the sink must copy what it keeps.
    if (got > 0 && !sink.put(sink.context, triples.data(), got)) status = ScanStatus::kStopped;
  }
  BZ2_bzDecompressEnd(&strm);
  std::free(text);
  return status;
}
