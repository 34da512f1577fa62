// Fuzz target: kovrel then kovmira on an old/new pair cut from the input, with
// a check of every rule a well-formed patch obeys in between.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kovmira_command.h"
#include "diagnostics.h"
#include "patch_format.h"
#include "kovrel_command.h"
#include "bzip2_streams.h"
#include "fuzz_targets.h"
#include "fuzz_workdir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Empty streams are 14 bytes; a new file of length 0 gives header + 3 of them.
constexpr std::size_t kEmptyPatchSize = 74;

// The writer stores bytes 4-6 as zero, byte 7 as 0x00 or 0x80, never -0 and
// never -2^31.
bool is_canonical_field(const std::uint8_t* f) {
  if (f[4] != 0 || f[5] != 0 || f[6] != 0) return false;
  if (f[7] != 0 && f[7] != 0x80) return false;
  const std::int32_t v = decode_offset(f);
  if (v == INT32_MIN) return false;
  return f[7] == 0 || v < 0;
}

bool decode_exact_stream(const Bytes& patch, std::size_t begin, std::size_t end,
                         std::size_t max_out, Bytes* out) {
  std::size_t consumed = 0;
  return begin <= end && end <= patch.size() &&
         decode_bzip2_stream(patch.data() + begin, end - begin, max_out, out,
                             &consumed) &&
         consumed == end - begin;
}

// Checks the patch against the rules the writer guarantees, all of them, and
// rebuilds the new file from it independently of kovmira.
void check_well_formed(const Bytes& patch, const Bytes& old_data,
                       const Bytes& new_data) {
  if (patch.size() < kHeaderSize || !has_patch_magic(patch.data())) {
    fuzz_fail("patch lacks the header");
  }
  for (std::size_t f = 8; f < kHeaderSize; f += kOffsetFieldSize) {
    if (!is_canonical_field(patch.data() + f)) fuzz_fail("non-canonical header field");
  }
  const PatchHeader h = decode_header(patch.data());
  if (h.control_stream_size < 0 || h.diff_stream_size < 0 ||
      h.new_file_size != static_cast<std::int64_t>(new_data.size())) {
    fuzz_fail("bad header numbers");
  }
  if (new_data.empty() && patch.size() != kEmptyPatchSize) {
    fuzz_fail("patch of an empty new file is not 74 bytes");
  }
  const std::size_t diff_start = kHeaderSize + static_cast<std::size_t>(h.control_stream_size);
  const std::size_t extra_start = diff_start + static_cast<std::size_t>(h.diff_stream_size);
  const std::size_t n = new_data.size();
  Bytes control, diff, extra;
  // The control stream's length has no exact bound (a triple may be empty);
  // this one only keeps a runaway stream from exhausting memory.
  const std::size_t max_control = (4 * n + 16) * kTripleSize;
  if (!decode_exact_stream(patch, kHeaderSize, diff_start, max_control, &control) ||
      !decode_exact_stream(patch, diff_start, extra_start, n, &diff) ||
      !decode_exact_stream(patch, extra_start, patch.size(), n, &extra)) {
    fuzz_fail("a stream does not end exactly where the next begins");
  }
  if (control.size() % kTripleSize != 0) fuzz_fail("partial triple");

  Bytes rebuilt;
  std::int64_t old_pos = 0;
  std::size_t diff_used = 0, extra_used = 0;
  const auto old_size = static_cast<std::int64_t>(old_data.size());
  for (std::size_t t = 0; t < control.size(); t += kTripleSize) {
    const std::uint8_t* rec = control.data() + t;
    for (std::size_t f = 0; f < kTripleSize; f += kOffsetFieldSize) {
      if (!is_canonical_field(rec + f)) fuzz_fail("non-canonical triple field");
    }
    const ControlTriple ct{decode_offset(rec), decode_offset(rec + 8),
                           decode_offset(rec + 16)};
    if (ct.diff_len < 0 || ct.extra_len < 0) fuzz_fail("negative run length");
    if (old_pos < 0 || old_pos > old_size) fuzz_fail("old position outside the old file");
    if (ct.diff_len > old_size - old_pos) fuzz_fail("diff run leaves the old file");
    if (static_cast<std::size_t>(ct.diff_len) > diff.size() - diff_used ||
        static_cast<std::size_t>(ct.extra_len) > extra.size() - extra_used) {
      fuzz_fail("a stream is too short for its runs");
    }
    for (std::int32_t i = 0; i < ct.diff_len; ++i) {
      rebuilt.push_back(static_cast<std::uint8_t>(
          diff[diff_used + static_cast<std::size_t>(i)] +
          old_data[static_cast<std::size_t>(old_pos + i)]));
    }
    diff_used += static_cast<std::size_t>(ct.diff_len);
    old_pos += ct.diff_len;
    rebuilt.insert(rebuilt.end(), extra.begin() + static_cast<std::ptrdiff_t>(extra_used),
                   extra.begin() + static_cast<std::ptrdiff_t>(extra_used) + ct.extra_len);
    extra_used += static_cast<std::size_t>(ct.extra_len);
    old_pos += ct.old_seek;
    if (rebuilt.size() > n) fuzz_fail("runs cross the end of the new file");
  }
  if (rebuilt.size() != n) fuzz_fail("runs do not add up to new_file_size");
  if (diff_used != diff.size() || extra_used != extra.size()) {
    fuzz_fail("surplus diff or extra bytes");
  }
  if (rebuilt != new_data) fuzz_fail("the patch's runs do not rebuild the new file");
}

struct RoundTripPaths {
  std::string old_path, new_path, patch_path, out_path;
  std::vector<std::string> known_names;
};

const RoundTripPaths& round_trip_paths() {
  static const RoundTripPaths paths = {
      fuzz_path("rt-old"), fuzz_path("rt-new"), fuzz_path("rt-patch"),
      fuzz_path("rt-out"), {"rt-old", "rt-new", "rt-patch", "rt-out"}};
  return paths;
}

bool run_tool_main(int (*tool_main)(int, char**), const char* name,
                   const std::string& a, const std::string& b,
                   const std::string& c) {
  std::string args[] = {name, a, b, c};
  char* argv[] = {args[0].data(), args[1].data(), args[2].data(),
                  args[3].data(), nullptr};
  try {
    return tool_main(4, argv) == 0;
  } catch (const FatalExit&) {
    return false;
  }
}

}  // namespace

int fuzz_round_trip(const std::uint8_t* data, std::size_t size) {
  const RoundTripPaths& p = round_trip_paths();
  std::size_t old_len = 0;
  std::size_t body = 0;
  if (size >= 2) {
    body = 2;
    old_len = (data[0] | static_cast<std::size_t>(data[1]) << 8) % (size - 2 + 1);
  }
  const Bytes old_data(data + body, data + body + old_len);
  const Bytes new_data(data + body + old_len, data + size);
  fuzz_write_file(p.old_path, old_data.data(), old_data.size());
  fuzz_write_file(p.new_path, new_data.data(), new_data.size());

  const int free_fd = lowest_free_fd();
  if (!run_tool_main(kovrel_main, "kovrel", p.old_path, p.new_path, p.patch_path)) {
    fuzz_fail("kovrel refused a valid pair");
  }
  if (lowest_free_fd() != free_fd) fuzz_fail("kovrel leaked a descriptor");
  const Bytes patch = fuzz_read_file(p.patch_path);
  check_well_formed(patch, old_data, new_data);

  if (!run_tool_main(kovmira_main, "kovmira", p.old_path, p.out_path, p.patch_path)) {
    fuzz_fail("kovmira refused a patch made by kovrel");
  }
  if (lowest_free_fd() != free_fd) fuzz_fail("kovmira leaked a descriptor");
  if (fuzz_read_file(p.out_path) != new_data) {
    fuzz_fail("the round trip changed the new file");
  }
  if (!fuzz_stray_entries(p.known_names).empty()) fuzz_fail("a tool left a file behind");
  return 0;
}
