// Fuzz target: kovmira on arbitrary patch bytes.
#include <cstdlib>
#include <string>
#include <vector>

#include "applier/kovmira.h"
#include "common/diagnostics.h"
#include "common/patch_format.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/fuzz_workdir.h"
#include "tests/support/pair_generator.h"

namespace {

// What the new path holds before every run; a refusal must leave it so.
const std::vector<std::uint8_t> kSentinel = {'u', 'n', 't', 'o', 'u', 'c',
                                             'h', 'e', 'd', '\n'};

struct ApplySetup {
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
    return 0;
  }
  // Success is only possible with a whole header, whose new_file_size then
  // fixes the length of the result.
  if (size < kHeaderSize) fuzz_fail("a patch shorter than a header applied");
  const PatchHeader header = decode_header(data);
  if (header.new_file_size < 0 ||
      result.size() != static_cast<std::size_t>(header.new_file_size)) {
    fuzz_fail("the new file's length differs from new_file_size");
  }
  return 0;
}
