// Fuzz target: kovmira on arbitrary patch bytes.
#include <cstdlib>
#include <string>
#include <vector>

#include "kovmira_command.h"
#include "diagnostics.h"
#include "patch_format.h"
#include "bzip2_streams.h"
#include "fuzz_targets.h"
#include "fuzz_workdir.h"
#include "pair_generator.h"

namespace {

// What the new path holds before every run; a refusal must leave it so.
const std::vector<std::uint8_t> kSentinel = {'u', 'n', 't', 'o', 'u', 'c',
                                             'h', 'e', 'd', '\n'};

struct ApplySetup {
  std::vector<std::vector<std::uint8_t>> old_files;
  std::vector<std::string> old_paths;
  std::string new_path;
  std::string patch_path;
  std::vector<std::string> known_names;  // every file the workdir should hold
};

const ApplySetup& apply_setup() {
  static const ApplySetup setup = [] {
    ApplySetup s;
    for (int i = 0; i < kFuzzOldFileCount; ++i) {
      const std::string name = "old" + std::to_string(i);
      const std::vector<std::uint8_t> bytes = fuzz_old_file(i);
      s.old_files.push_back(bytes);
      s.old_paths.push_back(fuzz_path(name.c_str()));
      fuzz_write_file(s.old_paths.back(), bytes.data(), bytes.size());
      s.known_names.push_back(name);
    }
    s.new_path = fuzz_path("new");
    s.patch_path = fuzz_path("patch");
    s.known_names.push_back("new");
    s.known_names.push_back("patch");
    return s;
  }();
  return setup;
}

// Decodes what it can of the stream starting at `start` (nothing past the end
// of the input); damage only shortens the result.
std::vector<std::uint8_t> decode_from(const std::uint8_t* data, std::size_t size,
                                      std::int64_t start, std::size_t max_out) {
  std::vector<std::uint8_t> out;
  std::size_t consumed = 0;
  if (start >= 0 && static_cast<std::uint64_t>(start) < size) {
    const auto at = static_cast<std::size_t>(start);
    decode_bzip2_stream(data + at, size - at, max_out, &out, &consumed);
  }
  return out;
}

// The new file as the format defines it, rebuilt independently of kovmira
// from a patch that kovmira accepted: each triple adds diff bytes to the old
// bytes at the old position (taken modulo 2^32; nothing is added outside the
// old file), copies extra bytes, then moves the old position. Aborts where
// kovmira should have refused the patch.
std::vector<std::uint8_t> reference_apply(const std::uint8_t* data, std::size_t size,
                                          const std::vector<std::uint8_t>& old_data) {
  const PatchHeader h = decode_header(data);
  const auto n = static_cast<std::size_t>(h.new_file_size);
  const std::int64_t diff_start = std::int64_t{kHeaderSize} + h.control_stream_size;
  const std::int64_t extra_start = diff_start + h.diff_stream_size;
  const std::vector<std::uint8_t> control =
      decode_from(data, size, kHeaderSize, std::size_t{64} << 20);
  const std::vector<std::uint8_t> diff = decode_from(data, size, diff_start, n);
  const std::vector<std::uint8_t> extra = decode_from(data, size, extra_start, n);
  std::vector<std::uint8_t> out(n);
  std::size_t new_pos = 0, triple_at = 0, diff_at = 0, extra_at = 0;
  std::uint32_t old_pos = 0;
  while (new_pos < n) {
    if (control.size() - triple_at < kTripleSize) fuzz_fail("applied without a needed triple");
    const std::int32_t diff_len = decode_offset(control.data() + triple_at);
    const std::int32_t extra_len = decode_offset(control.data() + triple_at + 8);
    const std::int32_t old_seek = decode_offset(control.data() + triple_at + 16);
    triple_at += kTripleSize;
    if (diff_len < 0 || static_cast<std::size_t>(diff_len) > n - new_pos ||
        static_cast<std::size_t>(diff_len) > diff.size() - diff_at) {
      fuzz_fail("applied a diff run it should have refused");
    }
    for (std::int32_t i = 0; i < diff_len; ++i) {
      const std::uint32_t p = old_pos + static_cast<std::uint32_t>(i);
      std::uint8_t b = diff[diff_at++];
      if (p < old_data.size()) b = static_cast<std::uint8_t>(b + old_data[p]);
      out[new_pos++] = b;
    }
    old_pos += static_cast<std::uint32_t>(diff_len);
    if (extra_len < 0 || static_cast<std::size_t>(extra_len) > n - new_pos ||
        static_cast<std::size_t>(extra_len) > extra.size() - extra_at) {
      fuzz_fail("applied an extra run it should have refused");
    }
    for (std::int32_t i = 0; i < extra_len; ++i) out[new_pos++] = extra[extra_at++];
    old_pos += static_cast<std::uint32_t>(old_seek);
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> fuzz_old_file(int index) {
  switch (index) {
    case 0:
      return generate_pair(PairKind::kSmallEdits, 4096, 7).old_data;
    case 1:
      return {};
    default:
      return random_bytes(300, 11);
  }
}

int fuzz_apply_patch(const std::uint8_t* data, std::size_t size) {
  fuzz_apply_accepts(data, size);
  return 0;
}

bool fuzz_apply_accepts(const std::uint8_t* data, std::size_t size) {
  const ApplySetup& setup = apply_setup();
  const int which =
      size > kOldFileSelector ? data[kOldFileSelector] % kFuzzOldFileCount : 0;
  fuzz_write_file(setup.patch_path, data, size);
  fuzz_write_file(setup.new_path, kSentinel.data(), kSentinel.size());

  std::string args[] = {"kovmira", setup.old_paths[static_cast<std::size_t>(which)],
                        setup.new_path, setup.patch_path};
  char* argv[] = {args[0].data(), args[1].data(), args[2].data(),
                  args[3].data(), nullptr};
  const int free_fd = lowest_free_fd();
  bool applied = false;
  try {
    if (kovmira_main(4, argv) != 0) fuzz_fail("kovmira_main returned non-zero");
    applied = true;
  } catch (const FatalExit& e) {
    if (e.status != 1) fuzz_fail("refusal with an exit status other than 1");
  }
  if (lowest_free_fd() != free_fd) fuzz_fail("kovmira leaked a descriptor");
  if (!fuzz_stray_entries(setup.known_names).empty()) {
    fuzz_fail("kovmira left a file behind");
  }

  const std::vector<std::uint8_t> result = fuzz_read_file(setup.new_path);
  if (!applied) {
    if (result != kSentinel) fuzz_fail("a refused patch changed the new path");
    return false;
  }
  if (size < kHeaderSize || !has_patch_magic(data)) {
    fuzz_fail("a patch without a header applied");
  }
  const PatchHeader header = decode_header(data);
  if (header.control_stream_size < 0 || header.diff_stream_size < 0 ||
      header.new_file_size < 0) {
    fuzz_fail("a patch with a negative header field applied");
  }
  if (result != reference_apply(data, size, setup.old_files[static_cast<std::size_t>(which)])) {
    fuzz_fail("the new file differs from the format's definition");
  }
  return true;
}
