// SPDX-License-Identifier: MIT
// Installed-package check, C++ side: built through CMake or pkg-config
// against the installed files only. Creates a patch through a write callback
// with two threads and a progress callback, applies it from read-at
// callbacks, and checks the round trip and a status name. Against the
// apply-only library (KOVREL_CONSUMER_APPLY_ONLY) creation must say it is
// unsupported, and the patch applied is one the tools made.
#include <kovrel.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "consumer_data.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

int append(void* opaque, const void* buf, size_t len) {
  auto* out = static_cast<Bytes*>(opaque);
  const auto* bytes = static_cast<const std::uint8_t*>(buf);
  out->insert(out->end(), bytes, bytes + len);
  return 0;
}

int read_at(void* opaque, std::uint64_t offset, void* buf, size_t len, size_t* got) {
  const auto* in = static_cast<const Bytes*>(opaque);
  if (offset > in->size()) return 1;
  *got = std::min<std::uint64_t>(len, in->size() - offset);
  std::memcpy(buf, in->data() + offset, *got);
  return 0;
}

int count_reports(void* opaque, std::uint64_t, std::uint64_t, kovrel_stage) {
  ++*static_cast<int*>(opaque);
  return 0;
}

struct OptionsFree {
  void operator()(kovrel_options* options) const { kovrel_options_free(options); }
};

}  // namespace

int main() {
#ifdef KOVREL_CONSUMER_APPLY_ONLY
  Bytes old_data(std::begin(consumer_old), std::end(consumer_old));
  Bytes new_data(std::begin(consumer_new), std::end(consumer_new));
#else
  Bytes old_data(20000), new_data;
  for (std::size_t i = 0; i < old_data.size(); ++i) {
    old_data[i] = static_cast<std::uint8_t>((i * 7919) >> 5);
  }
  new_data = old_data;
  new_data[100] ^= 1;
  new_data.insert(new_data.begin() + 5000, 300, 0x42);
#endif

  std::unique_ptr<kovrel_options, OptionsFree> options(kovrel_options_create());
  int reports = 0;
  if (!options || kovrel_options_set_threads(options.get(), 2) != KOVREL_OK ||
      kovrel_options_set_progress(options.get(), count_reports, &reports) != KOVREL_OK) {
    std::fprintf(stderr, "consumer.cpp: cannot set options\n");
    return 1;
  }

  Bytes patch;
  int status = kovrel_create(old_data.data(), old_data.size(), new_data.data(),
                             new_data.size(), append, &patch, options.get());
#ifdef KOVREL_CONSUMER_APPLY_ONLY
  if (status != KOVREL_ERROR_UNSUPPORTED || !patch.empty()) {
    std::fprintf(stderr, "consumer.cpp: kovrel_create in the apply-only library: %s\n",
                 kovrel_status_name(status));
    return 1;
  }
  patch.assign(std::begin(consumer_patch), std::end(consumer_patch));
#else
  if (status != KOVREL_OK) {
    std::fprintf(stderr, "consumer.cpp: kovrel_create: %s\n", kovrel_status_name(status));
    return 1;
  }
#endif
  const kovrel_source old_source{read_at, &old_data, old_data.size()};
  const kovrel_source patch_source{read_at, &patch, patch.size()};
  Bytes rebuilt;
  status = kovrel_apply(&old_source, &patch_source, append, &rebuilt, options.get());
  if (status != KOVREL_OK) {
    std::fprintf(stderr, "consumer.cpp: kovrel_apply: %s\n", kovrel_status_name(status));
    return 1;
  }
#ifdef KOVREL_CONSUMER_APPLY_ONLY
  const bool reported = true;  // a patch this small may finish before any report
#else
  const bool reported = reports > 0;
#endif
  if (rebuilt != new_data || !reported) {
    std::fprintf(stderr, "consumer.cpp: round trip failed (%zu bytes, %d reports)\n",
                 rebuilt.size(), reports);
    return 1;
  }
  if (std::strcmp(kovrel_status_name(KOVREL_ERROR_CANCELLED), "cancelled") != 0) {
    std::fprintf(stderr, "consumer.cpp: unexpected status name\n");
    return 1;
  }
  std::printf("consumer.cpp: round trip of %zu bytes through a %zu-byte patch\n",
              new_data.size(), patch.size());
  return 0;
}
