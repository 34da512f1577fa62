// SPDX-License-Identifier: MIT
// Replays corpus files through a fuzz target without libFuzzer, so that the
// seeds and every kept finding run as regression tests in the normal build.
//
//   fuzz_replay TARGET PATH...   (TARGET: apply, format2, roundtrip, offset, bzip2, bzblock or
//                                 tree; a PATH
//                                 is a file or a directory of files)
//
// For the apply target a file's name also says what must become of it:
// "bad-*" is refused as a corrupt patch (kovmira's "Corrupt patch", exit
// status 1; the library's KOVREL_ERROR_CORRUPT_PATCH), "good-*" and "ok-*"
// apply (exit status 0; KOVREL_OK); other names (inputs saved by libFuzzer)
// only must not fail a check.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_targets.h"
#include "kovrel.h"

namespace {

using Target = int (*)(const std::uint8_t*, std::size_t);

Target target_by_name(const std::string& name) {
  if (name == "apply") return fuzz_apply_patch;
  if (name == "format2") return fuzz_format2;
  if (name == "roundtrip") return fuzz_round_trip;
  if (name == "offset") return fuzz_offset_codec;
  if (name == "bzip2") return fuzz_bzip2_blocks;
  if (name == "bzblock") return fuzz_bzip2_block_decoder;
  if (name == "tree") return fuzz_tree_manifest;
  return nullptr;
}

std::vector<std::filesystem::path> collect_inputs(int argc, char** argv) {
  std::vector<std::filesystem::path> files;
  for (int i = 2; i < argc; ++i) {
    const std::filesystem::path path = argv[i];
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::directory_iterator(path)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else {
      files.push_back(path);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  const Target target = argc >= 3 ? target_by_name(argv[1]) : nullptr;
  if (target == nullptr) {
    std::fprintf(stderr, "usage: %s apply|format2|roundtrip|offset|bzip2|bzblock|tree PATH...\n",
                 argv[0]);
    return 2;
  }
  const std::vector<std::filesystem::path> files = collect_inputs(argc, argv);
  int wrong = 0;
  if (files.empty()) {
    std::fprintf(stderr, "%s: no inputs found\n", argv[0]);
    return 2;
  }
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "%s: cannot read %s\n", argv[0], file.c_str());
      return 2;
    }
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    // Announced first, so that a crash names its input.
    std::fprintf(stderr, "replay %s (%zu bytes)\n", file.c_str(), bytes.size());
    if (target != fuzz_apply_patch) {
      target(bytes.data(), bytes.size());
      continue;
    }
    const std::string name = file.filename().string();
    const int status = fuzz_apply_status(bytes.data(), bytes.size());
    const bool must_refuse = name.rfind("bad-", 0) == 0;
    const bool must_apply = name.rfind("good-", 0) == 0 || name.rfind("ok-", 0) == 0;
    if ((must_refuse && status != KOVREL_ERROR_CORRUPT_PATCH) ||
        (must_apply && status != KOVREL_OK)) {
      std::fprintf(stderr, "%s: %s gave \"%s\"\n", argv[0], file.c_str(),
                   kovrel_status_name(status));
      ++wrong;
    }
  }
  if (wrong != 0) return 1;
  std::fprintf(stderr, "replayed %zu inputs through %s\n", files.size(), argv[1]);
  return 0;
}
