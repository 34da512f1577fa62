// SPDX-License-Identifier: MIT
// Writes the committed seed corpus: patches that the library creates from
// the apply target's old files, hand-built malformed patches (each named for what it
// breaks), old/new pairs for the round trip, fields for the codec and single
// bzip2 blocks for the block decoder.
//
//   fuzz_make_seeds DIR    (writes DIR/apply, DIR/format2, DIR/roundtrip, DIR/offset, DIR/bzblock)
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "block_split.h"
#include "bzip2_streams.h"
#include "fuzz_checks.h"
#include "fuzz_targets.h"
#include "kovrel.h"
#include "pair_generator.h"
#include "patch_builder.h"
#include "patch_format.h"

using namespace kovrel;

namespace {

// Set by main before any writer runs; save() builds its paths from it.
std::string out_dir;

void save(const char* corpus, const std::string& name, const Bytes& bytes) {
  const std::string dir = out_dir + "/" + corpus;
  std::filesystem::create_directories(dir);
  write_file_bytes(dir + "/" + name, bytes);
}

// The patch the library (and so kovrel) writes for the pair.
Bytes make_patch(const Bytes& old_data, const Bytes& new_data) {
  // The library allocates the buffer; it is copied into a vector and then released with
  // kovrel_free, its matching call.
  std::uint8_t* buffer = nullptr;
  std::size_t size = 0;
  if (kovrel_create_to_buffer(old_data.data(), old_data.size(), new_data.data(),
                              new_data.size(), &buffer, &size, nullptr) != KOVREL_OK) {
    fuzz_fail("the creator refused a seed pair");
  }
  Bytes patch(buffer, buffer + size);
  kovrel_free(buffer);
  return patch;
}

// A patch from raw run bytes, with true stream sizes in the header.
Bytes raw_patch(std::int32_t new_size, const Bytes& control_raw, const Bytes& diff_raw,
                const Bytes& extra_raw) {
  return build_patch(PatchStreams{compress_stream(control_raw), compress_stream(diff_raw),
                                  compress_stream(extra_raw)},
                     new_size);
}

// A stream of `len` random bytes with one bit flipped such that its block
// decodes longer than it was written: a read of `len` bytes passes the
// damage, and only reading on to the block's end meets the CRC.
Bytes lengthened_stream(const Bytes& data) {
  const Bytes stream = compress_stream(data, 1);
  for (std::size_t i = stream.size() / 2; i < stream.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes damaged = stream;
      damaged[i] ^= static_cast<std::uint8_t>(1u << bit);
      const DecodedStream out = decode_stream(damaged.data(), damaged.size(), 1 << 20);
      // The length test comes before std::equal, which reads data.size() bytes of the output and
      // so needs at least that many. The comparison then demands that the damage already shows
      // within the original length.
      if (!out.complete && out.data.size() > data.size() &&
          !std::equal(data.begin(), data.end(), out.data.begin())) {
        return damaged;
      }
    }
  }
  fuzz_fail("no lengthening flip found");
}

// Overwrites one 8-byte field in place: 8 is the control stream's size, 16 the diff stream's, 24
// new_file_size. The patch must reach at least `at` + 8 bytes.
void set_field(Bytes* patch, std::size_t at, std::int64_t value) {
  encode_offset(value, patch->data() + at);
}

void write_apply_seeds() {
  const Bytes old0 = fuzz_old_file(0);
  // Same kind, size and seed as fuzz_old_file(0), so new_data is the edited form of old0.
  const FilePair pair = generate_pair(PairKind::kSmallEdits, 4096, 7);
  Bytes edited = old0;
  // Cuts 300 bytes at 1000, then inserts 200 at 2500 of the shortened file, which was offset 2800
  // before the cut. The random block has no counterpart in the old file, so it has to travel as
  // extra data.
  edited.erase(edited.begin() + 1000, edited.begin() + 1300);
  const Bytes block = random_bytes(200, 3);
  edited.insert(edited.begin() + 2500, block.begin(), block.end());
  Bytes appended = old0;
  appended.insert(appended.end(), block.begin(), block.end());

  const Bytes good = make_patch(old0, pair.new_data);
  const Bytes with_extra = make_patch(old0, edited);
  save("apply", "good-small-edits", good);
  save("apply", "good-cut-and-insert", with_extra);
  save("apply", "good-appended", make_patch(old0, appended));
  save("apply", "good-identical", make_patch(old0, old0));
  save("apply", "good-empty-new", make_patch(old0, {}));
  save("apply", "good-prefix", make_patch(old0, Bytes(old0.begin(), old0.begin() + 700)));
  // Seeds for the other old files carry their number in the selector byte.
  for (int which = 1; which < kFuzzOldFileCount; ++which) {
    Bytes p = make_patch(fuzz_old_file(which), Bytes(old0.begin(), old0.begin() + 500));
    // The target reads this byte modulo kFuzzOldFileCount and clears it before applying, so the
    // patch is tested as the library wrote it, against the old file it was made for.
    p[kOldFileSelector] = static_cast<std::uint8_t>(which);
    save("apply", "good-old" + std::to_string(which), p);
  }

  // Hand-built patches, each breaking one rule the applier checks.
  const Bytes ten = random_bytes(10, 5);
  const Bytes zeros(10, 0);
  // Changes a single header field of a working patch, so that nothing else can be the reason for a
  // refusal.
  auto with_header = [&](std::size_t at, std::int32_t v) {
    Bytes p = good;
    set_field(&p, at, v);
    return p;
  };
  save("apply", "bad-empty-file", {});
  save("apply", "bad-short-header", Bytes(good.begin(), good.begin() + 31));
  Bytes magic = good;
  magic[7] = '1';
  save("apply", "bad-magic-digit", magic);
  save("apply", "bad-negative-control-size", with_header(8, -14));
  save("apply", "bad-negative-diff-size", with_header(16, -1));
  save("apply", "bad-negative-new-size", with_header(24, -1));
  save("apply", "bad-ffffffff-new-size", [&] {
    Bytes p = good;
    // Only the low four bytes are set. The sign is the top bit of byte 7 of the field, so this
    // reads as 4294967295 and not as -1.
    std::memset(p.data() + 24, 0xFF, 4);
    return p;
  }());
  save("apply", "bad-control-size-past-end", with_header(8, 1 << 20));
  // The extra stream's start moves; this patch reads it.
  save("apply", "bad-diff-size-past-end", [&] {
    Bytes p = with_extra;
    set_field(&p, 16, 1 << 20);
    return p;
  }());
  // One byte more than the triples produce.
  save("apply", "bad-new-size-larger", with_header(24, static_cast<std::int32_t>(pair.new_data.size()) + 1));
  // A new_file_size that ends at the first triple's end: a prefix results.
  save("apply", "ok-new-size-smaller", [&] {
    const PatchHeader h = decode_header(good.data());
    const Bytes control =
        decode_stream(good.data() + kHeaderSize, static_cast<std::size_t>(h.control_stream_size))
            .data;
    Bytes p = good;
    // The first two fields of a triple are its diff and extra lengths, and their sum is where its
    // output ends: {10, 10, 0} would give 20.
    set_field(&p, 24, decode_offset(control.data()) + decode_offset(control.data() + 8));
    return p;
  }());
  save("apply", "bad-cut-in-streams", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)));
  Bytes flipped = good;
  flipped[good.size() / 2] ^= 0x10;
  save("apply", "bad-bit-flip-in-stream", flipped);
  Bytes trailing = good;
  trailing.insert(trailing.end(), ten.begin(), ten.end());
  // A bzip2 stream ends at its own end marker, so these ten bytes lie after the extra stream and
  // are not part of it.
  save("apply", "ok-trailing-bytes", trailing);

  save("apply", "ok-one-triple", raw_patch(20, encode_triples({{10, 10, 0}}), ten, ten));
  // The first triple already fills all 20 bytes; the second triple and 20 of the 30 extra bytes
  // are left over.
  save("apply", "ok-surplus-triple-and-bytes",
       raw_patch(20, encode_triples({{10, 10, 0}, {5, 5, 5}}), zeros, random_bytes(30, 6)));
  // The first triple writes nothing and only seeks, the second writes all ten bytes, and the last
  // one comes when the file is already full.
  save("apply", "ok-empty-triples-after-streams-end",
       raw_patch(10, encode_triples({{0, 0, 7}, {10, 0, -3}, {0, 0, 0}}), ten, {}));
  // After 5 bytes the old position is 5 - 100 = -95, before the old file; the next seek puts it at
  // 1073741734, far past its end.
  save("apply", "ok-old-seek-outside-old",
       raw_patch(20, encode_triples({{5, 0, -100}, {5, 0, 1 << 30}, {10, 0, 0}}),
                   Bytes(20, 1), {}));
  // The old position becomes 10 + 2147483647 = 2147483657, more than a signed 32-bit integer
  // holds.
  save("apply", "ok-old-seek-wraps",
       raw_patch(20, encode_triples({{10, 0, INT32_MAX}, {10, 0, 0}}), Bytes(20, 1), {}));
  // The diff stream does hold 21 bytes, so only the bound of new_file_size can refuse this. The
  // next seed does the same for extra, with 10 + 11.
  save("apply", "bad-diff-run-past-new-size",
       raw_patch(20, encode_triples({{21, 0, 0}}), Bytes(21, 0), {}));
  save("apply", "bad-extra-run-past-new-size",
       raw_patch(20, encode_triples({{10, 11, 0}}), ten, Bytes(11, 0)));
  // 10 + INT32_MAX would wrap to a negative number in 32 bits and pass a plain comparison with 20.
  save("apply", "bad-diff-len-overflows",
       raw_patch(20, encode_triples({{10, 0, 0}, {INT32_MAX, 0, 0}}), ten, {}));
  save("apply", "bad-extra-len-overflows",
       raw_patch(20, encode_triples({{0, 10, 0}, {0, INT32_MAX, 0}}), {}, ten));
  // -1 + 21 is exactly the new size, so a check of the sum alone would accept it; each length
  // needs its own sign check. The next seed swaps the two fields.
  save("apply", "bad-negative-diff-len",
       raw_patch(20, encode_triples({{-1, 21, 0}}), ten, Bytes(21, 0)));
  save("apply", "bad-negative-extra-len",
       raw_patch(20, encode_triples({{21, -1, 0}}), Bytes(21, 0), ten));
  save("apply", "bad-int32-min-diff-len",
       raw_patch(20, encode_triples({{INT32_MIN, 0, 0}}), ten, {}));
  // The diff stream has all 20 bytes, but the triples account for only ten, so the applier runs
  // out of control data first.
  save("apply", "bad-control-one-triple-short",
       raw_patch(20, encode_triples({{10, 0, 0}}), Bytes(20, 0), {}));
  save("apply", "bad-control-cut-inside-triple", [&] {
    Bytes raw = encode_triples({{10, 0, 0}, {10, 0, 0}});
    // Two triples are 48 bytes; 45 remain, so the second one breaks off inside its last field.
    raw.resize(raw.size() - 3);
    return raw_patch(20, raw, Bytes(20, 0), {});
  }());
  // The length fits new_file_size, so the shortage shows only when the stream ends one byte early.
  save("apply", "bad-diff-stream-short",
       raw_patch(20, encode_triples({{20, 0, 0}}), Bytes(19, 0), {}));
  save("apply", "bad-extra-stream-short",
       raw_patch(20, encode_triples({{0, 20, 0}}), {}, Bytes(19, 0)));
  save("apply", "ok-zero-new-size-no-triples", raw_patch(0, {}, {}, {}));
  save("apply", "bad-header-only", Bytes(good.begin(), good.begin() + kHeaderSize));
  save("apply", "bad-control-size-int32-min", [&] {
    Bytes p = good;
    // The explicit length matters because the literal contains zero bytes. With the sign bit in
    // byte 7 clear, the field reads as 2147483648, a positive size.
    std::memcpy(p.data() + 8, "\x00\x00\x00\x80\x00\x00\x00\x00", 8);
    return p;
  }());
  save("apply", "bad-empty-control-stream", raw_patch(20, {}, Bytes(20, 0), {}));
  // Damage the decompressor meets: stream magic, block size digit, the first
  // block's CRC (bytes 10-13), the end of stream marker.
  const Bytes control = compress_stream(encode_triples({{10, 10, 0}}));
  const Bytes diff_stream = compress_stream(ten);
  const Bytes extra_stream = compress_stream(ten);
  // Flips the bits of `mask` in one byte of one stream: 0 is control, 1 is diff, anything else
  // extra. The streams keep their lengths and the other two stay whole, so the damage is met by
  // the decompressor and not by the header checks.
  auto damaged = [&](int which, std::size_t at, std::uint8_t mask) {
    PatchStreams st{control, diff_stream, extra_stream};
    Bytes& target = which == 0 ? st.control : which == 1 ? st.diff : st.extra;
    target[at] ^= mask;
    return build_patch(st, 20);
  };
  save("apply", "bad-control-stream-magic", damaged(0, 0, 0x01));
  save("apply", "bad-diff-block-size-digit", damaged(1, 3, 0x09));
  save("apply", "bad-extra-block-crc", damaged(2, 11, 0x20));
  // Three bytes from the end falls in the stream's combined CRC, which follows the end marker.
  save("apply", "bad-diff-end-of-stream", damaged(1, diff_stream.size() - 3, 0x04));

  // Findings, kept as regression cases.
  const Bytes runs = random_bytes(2000, 77);
  // The triple asks for exactly 2000 bytes, the length before the damage, so an applier that stops
  // reading there never reaches the block's CRC.
  save("apply", "bad-finding-flip-lengthens-diff-block",
       build_patch(PatchStreams{compress_stream(encode_triples({{2000, 0, 0}})),
                                lengthened_stream(runs), compress_stream({})},
                   2000));
}

void write_round_trip_seeds() {
  std::uint64_t seed = 100;
  for (const PairKind kind : all_pair_kinds()) {
    for (const std::size_t size : {std::size_t{64}, std::size_t{1500}}) {
      // The seed is raised before use, so each pair gets its own, from 101 on, and the corpus
      // comes out the same on every run.
      const FilePair pair = generate_pair(kind, size, ++seed);
      // Old length, low byte first: 1500 would be DC 05. It has to stay below 32768, since the top
      // bit of byte 1 selects the mode.
      Bytes input = {static_cast<std::uint8_t>(pair.old_data.size()),
                     static_cast<std::uint8_t>(pair.old_data.size() >> 8)};
      input.insert(input.end(), pair.old_data.begin(), pair.old_data.end());
      input.insert(input.end(), pair.new_data.begin(), pair.new_data.end());
      save("roundtrip", pair_kind_name(kind) + "-" + std::to_string(size), input);
      // The same pair in the smallest-patch mode (top bit of byte 1).
      input[1] |= 0x80;
      save("roundtrip", "best-" + pair_kind_name(kind) + "-" + std::to_string(size), input);
    }
  }
  // These two are shorter than the two-byte length prefix.
  save("roundtrip", "empty-input", {});
  save("roundtrip", "one-byte", {'x'});
}

void write_offset_seeds() {
  // Little-endian magnitudes with the sign in the top bit of the last byte. Among them are -1,
  // -300, 2147483647, 300 with higher bytes set as well, negative zero and -2147483648.
  const std::vector<Bytes> fields = {
      {0, 0, 0, 0, 0, 0, 0, 0},          {1, 0, 0, 0, 0, 0, 0, 0x80},
      {0x2C, 1, 0, 0, 0, 0, 0, 0x80},    {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0},
      {0x2C, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0}, {0, 0, 0, 0, 0, 0, 0, 0x80},
      {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, {0, 0, 0, 0x80, 0, 0, 0, 0x80},
  };
  int i = 0;
  for (Bytes f : fields) {
    // Eight more bytes follow the field, seeded by its index so that they are reproducible.
    const Bytes noise = random_bytes(8, static_cast<std::uint64_t>(i));
    f.insert(f.end(), noise.begin(), noise.end());
    save("offset", "field-" + std::to_string(i++), f);
  }
}

// One-block streams cut down to what the block decoder target reads: the
// block size, the bits dropped from the last byte, the block after its
// marker up to the end-of-stream marker.
void write_block_decoder_seeds() {
  struct Seed {
    const char* name;
    Bytes data;
    int level;
  };
  Bytes runs;
  // Neighbouring runs differ in their byte value (256 becomes 0), so they do not merge. Lengths go
  // past 255, where bzip2's encoder has to split a run. The total is 45150 bytes, which fits one
  // block at level 1.
  for (int len = 1; len <= 300; ++len) runs.insert(runs.end(), static_cast<std::size_t>(len), static_cast<std::uint8_t>(len));
  Bytes every_byte(256);
  for (int i = 0; i < 256; ++i) every_byte[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  const Bytes text = fuzz_old_file(0);
  const Seed seeds[] = {
      {"one-byte", {'x'}, 1},
      {"every-byte", every_byte, 9},
      {"runs", runs, 1},
      {"random", random_bytes(3000, 11), 1},
      {"text", Bytes(text.begin(), text.begin() + 2000), 9},
  };
  for (const Seed& seed : seeds) {
    const Bytes stream = compress_stream(seed.data, seed.level);
    MarkerScanner scanner;
    std::vector<MarkerCandidate> found;
    scanner.feed(stream.data(), stream.size(), &found);
    // Zero can stand for "not found": the 4-byte stream header comes first, so no marker starts at
    // bit 0.
    std::uint64_t end = 0;
    for (const MarkerCandidate& c : found) {
      // The last match wins, because the real end marker comes after the block's data, where the
      // same bits could turn up by chance.
      if (c.end_of_stream) end = c.bit;
    }
    if (end == 0) fuzz_fail("no end marker in a seed stream");
    // The block may end inside a byte. For end = 805 this keeps 101 bytes, and 808 - 805 = 3 bits
    // are to be dropped.
    const std::uint64_t end_byte = (end + 7) / 8;
    // The target adds 1 to byte 0 to get the level, hence level - 1. The dropped bits (0 to 7)
    // fill the low three bits of byte 1 and leave the rest zero, which makes the target read its
    // output one byte at a time.
    Bytes out = {static_cast<std::uint8_t>(seed.level - 1), static_cast<std::uint8_t>(end_byte * 8 - end)};
    // Skips the 4-byte stream header and the 6-byte block marker; the target puts the marker back
    // itself.
    out.insert(out.end(), stream.begin() + 10, stream.begin() + static_cast<std::ptrdiff_t>(end_byte));
    save("bzblock", seed.name, out);
  }
}

// Format-2 patches of the apply target's old files, prefixed by the
// target's control byte (1: the checks are recomputed, 3 threads).
void write_format2_seeds() {
  // One options object serves every seed and is freed after the loop.
  kovrel_options* options = kovrel_options_create();
  if (options == nullptr || kovrel_options_set_format(options, KOVREL_FORMAT_2) != KOVREL_OK) {
    fuzz_fail("cannot set up the options");
  }
  const Bytes old0 = fuzz_old_file(0);
  const FilePair pair = generate_pair(PairKind::kSmallEdits, 4096, 7);
  const Bytes text = generate_pair(PairKind::kTextLike, 3000, 5).new_data;
  // Each old file is one of the apply target's, because the format-2 target finds it again by the
  // size in the header. The transformed pair has to stay last: the check in the loop picks it by
  // position.
  const struct {
    const char* name;
    Bytes old_data, new_data;
  } seeds[] = {{"small-edits", old0, pair.new_data},
               {"identical", old0, old0},
               {"empty-new", old0, {}},
               {"text-from-empty", fuzz_old_file(1), text},
               {"random-old", fuzz_old_file(2), text},
               {"transformed", fuzz_old_file(3), fuzz_exec_file(64)}};
  // By reference, since the loop compares the element's address with that of the last seed.
  for (const auto& seed : seeds) {
    std::uint8_t* buffer = nullptr;
    std::size_t size = 0;
    if (kovrel_create_to_buffer(seed.old_data.data(), seed.old_data.size(), seed.new_data.data(),
                                seed.new_data.size(), &buffer, &size, options) != KOVREL_OK) {
      fuzz_fail("the creator refused a seed pair");
    }
    // The last seed is there for the transform: it must use it.
    if (&seed == &seeds[std::size(seeds) - 1] && (size < 10 || buffer[9] != 1)) {
      fuzz_fail("the transformed seed does not use the transform");
    }
    // Bit 0 asks for the checks to be recomputed; the remaining bits are zero, which gives 2 + 0 %
    // 3 = 2 threads in the second call.
    Bytes out = {1};
    out.insert(out.end(), buffer, buffer + size);
    kovrel_free(buffer);
    save("format2", seed.name, out);
  }
  kovrel_options_free(options);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  // Must precede the writers, which all save below it. They do not depend on each other's order,
  // but a failed check aborts the process and leaves the seeds written so far.
  out_dir = argv[1];
  write_apply_seeds();
  write_format2_seeds();
  write_round_trip_seeds();
  write_offset_seeds();
  write_block_decoder_seeds();
  return 0;
}
