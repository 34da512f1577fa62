// SPDX-License-Identifier: MIT
// libkovrel as an embedding program sees it: only the public header, linked
// against the packaged static library, every call and every status.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kovrel.h"
#include "sanitizer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// An old file and a new one that differs from it here and there, with an
// inserted stretch of fresh bytes: diff, extra and control all carry data.
struct Pair {
  Bytes old_data;
  Bytes new_data;
};

// The generator is seeded with a constant, so two calls with the same size give the same pair. The
// fresh stretch is size / 8 bytes put in at size / 3: for 3,000,000 old bytes, 375,000 go in at
// offset 1,000,000 and the new file has 3,375,000.
Pair make_pair(std::size_t size) {
  std::mt19937 rng(7);
  Pair p;
  for (std::size_t i = 0; i < size; ++i) p.old_data.push_back(static_cast<std::uint8_t>(rng()));
  p.new_data = p.old_data;
  // XOR with a nonzero value changes each byte it touches. The edits are made before the
  // insertion, so those past size / 3 end up shifted by size / 8.
  for (std::size_t i = 0; i < p.new_data.size(); i += 1009) p.new_data[i] ^= 0x21;
  Bytes fresh(size / 8);
  for (auto& b : fresh) b = static_cast<std::uint8_t>(rng());
  p.new_data.insert(p.new_data.begin() + static_cast<std::ptrdiff_t>(size / 3), fresh.begin(),
                    fresh.end());
  return p;
}

// Collects in memory what the library writes. Bytes pile up over calls, so the tests take a fresh
// Sink, or assign Sink{}, before each run they compare.
struct Sink {
  Bytes bytes;
  std::size_t fail_after = SIZE_MAX;  // bytes accepted before the writer fails
};

// Nonzero tells the library that the write failed. A chunk that would pass the limit is refused
// whole: with fail_after 100 and 32 bytes held, 80 more make 112, so none of them is kept and the
// sink stays at 32.
int sink_write(void* opaque, const void* buf, std::size_t len) {
  auto* s = static_cast<Sink*>(opaque);
  if (s->bytes.size() + len > s->fail_after) return 1;
  const auto* b = static_cast<const std::uint8_t*>(buf);
  s->bytes.insert(s->bytes.end(), b, b + len);
  return 0;
}

// Borrows the bytes, so the vector must outlive every read made through it.
struct Reader {
  const Bytes* data;
  std::uint64_t fail_from = UINT64_MAX;  // reads reaching this offset fail
};

// Read-at callback over a Reader. Reading past the end is no failure: it returns 0 and reports
// through `got` how many bytes there were, down to none.
int reader_read_at(void* opaque, std::uint64_t offset, void* buf, std::size_t len,
                   std::size_t* got) {
  const auto* r = static_cast<const Reader*>(opaque);
  // The end of the request counts, not what the data could deliver: with fail_from 40, a read of
  // 32 bytes at offset 0 passes, while 20 bytes at offset 30 end at 50 and fail. A limit of 0
  // fails any read that asks for a byte.
  if (offset + len > r->fail_from) return 1;
  const std::uint64_t size = r->data->size();
  // The offset is compared first because size - offset is unsigned and would wrap to a huge count
  // for an offset past the end.
  const std::size_t n = offset >= size ? 0 : static_cast<std::size_t>(
                                                 std::min<std::uint64_t>(len, size - offset));
  if (n > 0) std::memcpy(buf, r->data->data() + offset, n);
  *got = n;
  return 0;
}

// calls_left is how many reports are let through before the cancelling starts; calls counts all
// reports, the refused ones too.
struct Cancel {
  int calls_left;
  int calls = 0;
};

int progress_cancel(void* opaque, std::uint64_t, std::uint64_t, kovrel_stage) {
  auto* c = static_cast<Cancel*>(opaque);
  ++c->calls;
  // The old value is tested, then lowered: Cancel{1} passes the first report and stops the second,
  // Cancel{0} stops the first. The counter goes on below zero, so later reports are refused as
  // well.
  return c->calls_left-- <= 0 ? 1 : 0;
}

// Options owned for one test.
struct Options {
  // The destructor frees the handle, also when a failed ASSERT leaves the test early.
  kovrel_options* p = kovrel_options_create();
  ~Options() { kovrel_options_free(p); }
};

// kovrel_create of the pair into `out`.
int create_into(const Pair& p, Sink* out, const kovrel_options* options) {
  return kovrel_create(p.old_data.data(), p.old_data.size(), p.new_data.data(),
                       p.new_data.size(), sink_write, out, options);
}

// Applies `patch` with both inputs behind read callbacks. UINT64_MAX as a limit means that input
// does not fail. The sources state the true sizes even when a read is set to fail, so the failure
// comes from the callback and not from a short input. The readers live on this stack frame, which
// is enough as they are used only during the call.
int apply_through_callbacks(const Bytes& old_data, const Bytes& patch, Sink* out,
                            const kovrel_options* options, std::uint64_t fail_old_from,
                            std::uint64_t fail_patch_from) {
  Reader old_reader{&old_data, fail_old_from};
  Reader patch_reader{&patch, fail_patch_from};
  const kovrel_source old_source{reader_read_at, &old_reader, old_data.size()};
  const kovrel_source patch_source{reader_read_at, &patch_reader, patch.size()};
  return kovrel_apply(&old_source, &patch_source, sink_write, out, options);
}

// Each test runs once per thread count listed at the instantiation below, with a new fixture and
// so with fresh options: settings made in one test do not reach another.
class LibraryCalls : public testing::TestWithParam<unsigned> {
 protected:
  // A failed ASSERT here keeps the test body from running with the wrong thread count.
  void SetUp() override { ASSERT_EQ(kovrel_options_set_threads(options_.p, GetParam()), KOVREL_OK); }
  Options options_;
};

TEST_P(LibraryCalls, RoundTripsThroughBuffersAndCallbacks) {
  // Taken before the first library call and compared at the end, so that a worker still running
  // after the calls have returned shows up.
  const std::size_t threads_before = running_threads();
  const Pair p = make_pair(3'000'000);
  Sink patch;
  ASSERT_EQ(create_into(p, &patch, options_.p), KOVREL_OK);
  std::uint8_t* buffer = nullptr;
  std::size_t size = 0;
  ASSERT_EQ(kovrel_create_to_buffer(p.old_data.data(), p.old_data.size(), p.new_data.data(),
                                    p.new_data.size(), &buffer, &size, options_.p),
            KOVREL_OK);
  // Both ways of creating must give identical bytes, whatever the thread count. The buffer belongs
  // to the caller and is copied before kovrel_free releases it.
  EXPECT_TRUE(Bytes(buffer, buffer + size) == patch.bytes);
  kovrel_free(buffer);

  Sink from_buffers;
  EXPECT_EQ(kovrel_apply_buffers(p.old_data.data(), p.old_data.size(), patch.bytes.data(),
                                 patch.bytes.size(), sink_write, &from_buffers, options_.p),
            KOVREL_OK);
  EXPECT_TRUE(from_buffers.bytes == p.new_data);
  Sink from_callbacks;
  EXPECT_EQ(apply_through_callbacks(p.old_data, patch.bytes, &from_callbacks, options_.p,
                                    UINT64_MAX, UINT64_MAX),
            KOVREL_OK);
  EXPECT_TRUE(from_callbacks.bytes == p.new_data);
  EXPECT_EQ(running_threads(), threads_before);
}

TEST_P(LibraryCalls, EveryFailureReturnsItsStatus) {
  const std::size_t threads_before = running_threads();
  const Pair p = make_pair(1'000'000);
  Sink patch;
  // This intact patch is the base for the application failures below, so nothing after it makes
  // sense if creating it fails.
  ASSERT_EQ(create_into(p, &patch, options_.p), KOVREL_OK);

  // Creation: a failing writer, a cancelling progress callback, bad arguments.
  Sink refusing;
  refusing.fail_after = 100;
  EXPECT_EQ(create_into(p, &refusing, options_.p), KOVREL_ERROR_WRITE);
  // One report passes and the second cancels, so this also needs creation to report at least twice
  // for an input of this size.
  Cancel cancel{1};
  ASSERT_EQ(kovrel_options_set_progress(options_.p, progress_cancel, &cancel), KOVREL_OK);
  Sink cancelled;
  EXPECT_EQ(create_into(p, &cancelled, options_.p), KOVREL_ERROR_CANCELLED);
  // The cancellation has to take effect before any patch byte reaches the writer.
  EXPECT_TRUE(cancelled.bytes.empty());
  // The options hold the address of `cancel`, so assigning to it in place re-arms the callback
  // already set and puts its count back to 0.
  cancel = Cancel{0};
  Sink cancelled_apply;
  EXPECT_EQ(kovrel_apply_buffers(p.old_data.data(), p.old_data.size(), patch.bytes.data(),
                                 patch.bytes.size(), sink_write, &cancelled_apply, options_.p),
            KOVREL_ERROR_CANCELLED);
  // Shows that the cancelled status came from a callback that really ran during application.
  EXPECT_GE(cancel.calls, 1);
  // The callback must go before the next checks: its counter is used up, so it would cancel those
  // calls and hide the statuses they expect.
  ASSERT_EQ(kovrel_options_set_progress(options_.p, nullptr, nullptr), KOVREL_OK);
  Sink none;
  // A null pointer with a nonzero size is a bad argument, to be found before anything is written.
  EXPECT_EQ(kovrel_create(nullptr, 1, p.new_data.data(), 1, sink_write, &none, options_.p),
            KOVREL_ERROR_INVALID_ARGUMENT);
  EXPECT_TRUE(none.bytes.empty());

  // Application: failing reads of either input, a failing writer, damage.
  Sink out;
  EXPECT_EQ(apply_through_callbacks(p.old_data, patch.bytes, &out, options_.p, 0, UINT64_MAX),
            KOVREL_ERROR_READ);
  out = Sink{};
  // A limit of 40 in the patch lets a read of just its 32 header bytes through and fails one that
  // reaches further.
  EXPECT_EQ(apply_through_callbacks(p.old_data, patch.bytes, &out, options_.p, UINT64_MAX, 40),
            KOVREL_ERROR_READ);
  out = Sink{};
  out.fail_after = 1000;
  EXPECT_EQ(apply_through_callbacks(p.old_data, patch.bytes, &out, options_.p, UINT64_MAX,
                                    UINT64_MAX),
            KOVREL_ERROR_WRITE);
  // A patch cut inside its header, or with a wrong magic, is refused before
  // a byte is written; damage deep in a stream is found however far the
  // writing got.
  for (const std::size_t keep : {std::size_t{0}, std::size_t{20}}) {
    out = Sink{};
    // With keep 0 the vector is empty and its data() may be null. A patch of size 0 is expected to
    // count as corrupt, not as a bad argument. The other cut, at 20 bytes, ends inside the 32-byte
    // header.
    const Bytes cut(patch.bytes.begin(), patch.bytes.begin() + static_cast<std::ptrdiff_t>(keep));
    EXPECT_EQ(kovrel_apply_buffers(p.old_data.data(), p.old_data.size(), cut.data(), cut.size(),
                                   sink_write, &out, options_.p),
              KOVREL_ERROR_CORRUPT_PATCH);
    EXPECT_TRUE(out.bytes.empty());
  }
  Bytes damaged = patch.bytes;
  damaged[0] ^= 1;
  out = Sink{};
  EXPECT_EQ(kovrel_apply_buffers(p.old_data.data(), p.old_data.size(), damaged.data(),
                                 damaged.size(), sink_write, &out, options_.p),
            KOVREL_ERROR_CORRUPT_PATCH);
  EXPECT_TRUE(out.bytes.empty());
  damaged = patch.bytes;
  damaged[damaged.size() - 100] ^= 0x40;
  out = Sink{};
  EXPECT_EQ(kovrel_apply_buffers(p.old_data.data(), p.old_data.size(), damaged.data(),
                                 damaged.size(), sink_write, &out, options_.p),
            KOVREL_ERROR_CORRUPT_PATCH);
  EXPECT_EQ(running_threads(), threads_before);
}

// The whole file at `path` (empty when it cannot be read).
Bytes read_all(const std::string& path) {
  Bytes bytes;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  std::uint8_t buf[4096];
  // fread returns 0 at the end of the file and also on a read error, so either ends the loop with
  // the bytes gathered so far.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
    bytes.insert(bytes.end(), buf, buf + n);
  }
  std::fclose(f);
  return bytes;
}

// The calls added with the checksum trailer: options, the buffer twin of
// kovrel_apply, kovrel_patch_info, the file calls and the error record.
TEST_P(LibraryCalls, ChecksumsInfoBuffersFilesAndErrorDetail) {
  const std::size_t threads_before = running_threads();
  const Pair p = make_pair(500'000);
  // Set before creating, so that the patch carries the checksum trailer the checks below count on.
  ASSERT_EQ(kovrel_options_set_checksums(options_.p, 1), KOVREL_OK);
  EXPECT_EQ(kovrel_options_set_effort(options_.p, 7), KOVREL_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(kovrel_options_set_effort(options_.p, KOVREL_EFFORT_DEFAULT), KOVREL_OK);
  Sink patch;
  ASSERT_EQ(create_into(p, &patch, options_.p), KOVREL_OK);

  Reader reader{&patch.bytes};
  const kovrel_source source{reader_read_at, &reader, patch.bytes.size()};
  kovrel_patch_details info{};
  ASSERT_EQ(kovrel_patch_info(&source, &info, sizeof info), KOVREL_OK);
  EXPECT_EQ(info.has_checksums, 1);
  EXPECT_EQ(info.new_size, p.new_data.size());
  EXPECT_EQ(info.old_size, p.old_data.size());
  EXPECT_EQ(info.patch_size, patch.bytes.size());
  // Header of 32 bytes, three streams and a trailer of 104 bytes must add up to the whole patch,
  // leaving no byte unaccounted for.
  EXPECT_EQ(32 + info.control_size + info.diff_size + info.extra_size + 104, info.patch_size);
  // A caller that knows a shorter struct gets only that much.
  kovrel_patch_details partial{};
  // The fill pattern makes untouched fields recognisable. Only 8 bytes are offered to the call, so
  // new_size must be filled in and control_size must still read 0xAB throughout. This holds only
  // while new_size is the first field of the struct.
  std::memset(&partial, 0xAB, sizeof partial);
  ASSERT_EQ(kovrel_patch_info(&source, &partial, sizeof(std::uint64_t)), KOVREL_OK);
  EXPECT_EQ(partial.new_size, info.new_size);
  EXPECT_EQ(partial.control_size, 0xABABABABABABABABu);

  std::uint8_t* rebuilt = nullptr;
  std::size_t size = 0;
  ASSERT_EQ(kovrel_apply_to_buffer(p.old_data.data(), p.old_data.size(), patch.bytes.data(),
                                   patch.bytes.size(), &rebuilt, &size, options_.p),
            KOVREL_OK);
  EXPECT_TRUE(Bytes(rebuilt, rebuilt + size) == p.new_data);
  kovrel_free(rebuilt);
  // Through callbacks the old file is hashed by the calling thread too.
  Sink out;
  EXPECT_EQ(apply_through_callbacks(p.old_data, patch.bytes, &out, options_.p, UINT64_MAX,
                                    UINT64_MAX),
            KOVREL_OK);
  EXPECT_TRUE(out.bytes == p.new_data);
  Bytes wrong = p.old_data;
  // Only the last byte differs and the size is unchanged, so neither a size check nor a digest of
  // just the beginning could tell this file from the right one.
  wrong.back() ^= 1;
  out = Sink{};
  EXPECT_EQ(apply_through_callbacks(wrong, patch.bytes, &out, options_.p, UINT64_MAX, UINT64_MAX),
            KOVREL_ERROR_WRONG_OLD_FILE);
  kovrel_error_info error{};
  // Asked for straight after the failing call, before another call can fail and take its place.
  ASSERT_EQ(kovrel_last_error(&error, sizeof error), KOVREL_OK);
  EXPECT_EQ(error.status, KOVREL_ERROR_WRONG_OLD_FILE);
  EXPECT_EQ(error.role, KOVREL_ROLE_OLD);
  out = Sink{};
  // The right old file, but reads reaching past offset 4096 fail: this must come back as a read
  // error, not as a wrong old file.
  EXPECT_EQ(apply_through_callbacks(p.old_data, patch.bytes, &out, options_.p, 4096, UINT64_MAX),
            KOVREL_ERROR_READ);
  ASSERT_EQ(kovrel_last_error(&error, sizeof error), KOVREL_OK);
  EXPECT_EQ(error.role, KOVREL_ROLE_OLD);
  EXPECT_STREQ(error.operation, "read");

  // Between files; a missing input names its role, errno and operation.
  const std::string dir = testing::TempDir() + "kovrel-library-" + std::to_string(GetParam());
  ::mkdir(dir.c_str(), 0700);
  // The directory name ends in the thread parameter, so the runs for different thread counts do
  // not share files. The result of mkdir is not checked: a directory left by an earlier run serves
  // too, and the fopen below fails if there is none.
  const std::string old_path = dir + "/old";
  const std::string new_path = dir + "/new";
  const std::string patch_path = dir + "/patch";
  const std::string out_path = dir + "/out";
  // The first element names std::pair, which gives the list its type; the second can then be plain
  // braces. The pairs hold pointers, so the file contents are not copied.
  for (const auto& [file, data] : {std::pair{old_path, &p.old_data}, {new_path, &p.new_data}}) {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(data->data(), 1, data->size(), f), data->size());
    // Buffered bytes may reach the file only on closing, so a failed write can first show here.
    ASSERT_EQ(std::fclose(f), 0);
  }
  ASSERT_EQ(kovrel_create_file(old_path.c_str(), new_path.c_str(), patch_path.c_str(), options_.p),
            KOVREL_OK);
  ASSERT_EQ(kovrel_apply_file(old_path.c_str(), out_path.c_str(), patch_path.c_str(), options_.p),
            KOVREL_OK);
  std::FILE* f = std::fopen(out_path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // One byte more than expected, so that an output that is too long gives a larger count from
  // fread instead of passing unnoticed. The spare byte is cut off before the comparison.
  Bytes read_back(p.new_data.size() + 1);
  EXPECT_EQ(std::fread(read_back.data(), 1, read_back.size(), f), p.new_data.size());
  std::fclose(f);
  read_back.resize(p.new_data.size());
  EXPECT_TRUE(read_back == p.new_data);
  EXPECT_EQ(kovrel_apply_file((dir + "/missing").c_str(), out_path.c_str(), patch_path.c_str(),
                              options_.p),
            KOVREL_ERROR_IO);
  ASSERT_EQ(kovrel_last_error(&error, sizeof error), KOVREL_OK);
  EXPECT_EQ(error.status, KOVREL_ERROR_IO);
  EXPECT_EQ(error.role, KOVREL_ROLE_OLD);
  EXPECT_EQ(error.sys_errno, ENOENT);
  EXPECT_STREQ(error.operation, "open");
  // The patch path is the old file itself, so writing the patch would overwrite an input. The call
  // must refuse and blame the patch path.
  EXPECT_EQ(kovrel_create_file(old_path.c_str(), new_path.c_str(), old_path.c_str(), options_.p),
            KOVREL_ERROR_INVALID_ARGUMENT);
  ASSERT_EQ(kovrel_last_error(&error, sizeof error), KOVREL_OK);
  EXPECT_EQ(error.role, KOVREL_ROLE_PATCH);
  // Rebuilding over the patch would destroy it; over the old file is an
  // update in place.
  const Bytes patch_before = read_all(patch_path);
  EXPECT_EQ(kovrel_apply_file(old_path.c_str(), patch_path.c_str(), patch_path.c_str(), options_.p),
            KOVREL_ERROR_INVALID_ARGUMENT);
  ASSERT_EQ(kovrel_last_error(&error, sizeof error), KOVREL_OK);
  EXPECT_EQ(error.role, KOVREL_ROLE_NEW);
  // The refusal has to come before the output is opened for writing, or the patch would already be
  // changed.
  EXPECT_TRUE(read_all(patch_path) == patch_before);
  // The files go first because rmdir removes only an empty directory.
  for (const std::string& file : {old_path, new_path, patch_path, out_path}) ::unlink(file.c_str());
  ::rmdir(dir.c_str());
  EXPECT_EQ(running_threads(), threads_before);
}

// What a program that reads its own files needs: memory taken before the new
// file is read, the header check alone, and an old file read beside the
// rebuild.
TEST_P(LibraryCalls, ReservedMemoryHeaderCheckAndSharedReads) {
  const std::size_t threads_before = running_threads();
  const Pair p = make_pair(3'000'000);
  Sink plain;
  // Made without a reservation, as the reference for the runs below.
  ASSERT_EQ(create_into(p, &plain, options_.p), KOVREL_OK);
  // A reservation of the old file's size is used; one of another size, or
  // none left after it was used, changes nothing either.
  for (const std::size_t reserved : {p.old_data.size(), p.old_data.size() - 1}) {
    ASSERT_EQ(kovrel_options_reserve_memory(options_.p, reserved), KOVREL_OK);
    // The first run finds the reservation, the second finds it gone if the first used it. Both
    // must match the reference byte for byte.
    for (int run = 0; run < 2; ++run) {
      Sink patch;
      ASSERT_EQ(create_into(p, &patch, options_.p), KOVREL_OK);
      EXPECT_TRUE(patch.bytes == plain.bytes) << reserved << " run " << run;
    }
  }
  {
    Options unused;  // released with its reservation
    EXPECT_EQ(kovrel_options_reserve_memory(unused.p, p.old_data.size()), KOVREL_OK);
    // A second reservation while the first is still unused must be accepted too.
    EXPECT_EQ(kovrel_options_reserve_memory(unused.p, p.old_data.size() / 2), KOVREL_OK);
  }
  // The limit is turned into a size_t before 1 is added, so the sum is formed in that type.
  EXPECT_EQ(kovrel_options_reserve_memory(options_.p, std::size_t{KOVREL_MAX_INPUT_SIZE} + 1),
            KOVREL_ERROR_TOO_LARGE);
  EXPECT_EQ(kovrel_options_reserve_memory(nullptr, 1), KOVREL_ERROR_INVALID_ARGUMENT);

  struct HeaderCase {
    const char* name;
    std::size_t size;
    std::size_t flip;  // byte XORed with 0x80, or SIZE_MAX
    int status;
  };
  // Each case takes a prefix of a good patch and may flip one bit. Byte 3 lies in the magic. Bytes
  // 15 and 31 are the top bytes of two 8-byte fields, where 0x80 is the sign bit, so flipping it
  // makes the stored size negative.
  const HeaderCase cases[] = {
      {"whole header", KOVREL_HEADER_SIZE, SIZE_MAX, KOVREL_OK},
      {"whole patch", plain.bytes.size(), SIZE_MAX, KOVREL_OK},
      {"one byte short", KOVREL_HEADER_SIZE - 1, SIZE_MAX, KOVREL_ERROR_CORRUPT_PATCH},
      {"empty", 0, SIZE_MAX, KOVREL_ERROR_CORRUPT_PATCH},
      {"magic", KOVREL_HEADER_SIZE, 3, KOVREL_ERROR_CORRUPT_PATCH},
      {"negative control size", KOVREL_HEADER_SIZE, 15, KOVREL_ERROR_CORRUPT_PATCH},
      {"negative new size", KOVREL_HEADER_SIZE, 31, KOVREL_ERROR_CORRUPT_PATCH},
  };
  for (const HeaderCase& c : cases) {
    Bytes bytes(plain.bytes.begin(), plain.bytes.begin() + static_cast<std::ptrdiff_t>(c.size));
    // The index is not checked, so a case's flip must stay below its size.
    if (c.flip != SIZE_MAX) bytes[c.flip] ^= 0x80;
    EXPECT_EQ(kovrel_check_header(bytes.data(), bytes.size()), c.status) << c.name;
  }
  // Null with a claimed length is a bad argument, unlike the empty case above, which counts as a
  // corrupt patch.
  EXPECT_EQ(kovrel_check_header(nullptr, 1), KOVREL_ERROR_INVALID_ARGUMENT);

  // With shared reads the digest reads the old file on a thread of its own:
  // the right old file passes, one changed byte is found.
  ASSERT_EQ(kovrel_options_set_checksums(options_.p, 1), KOVREL_OK);
  // This permits reads of the old file from more than one thread at once. reader_read_at suits
  // that because it changes nothing in the Reader and writes only to the caller's buffer and
  // count; a counter added there would need synchronising.
  ASSERT_EQ(kovrel_options_set_shared_reads(options_.p, 1), KOVREL_OK);
  Sink checked;
  ASSERT_EQ(create_into(p, &checked, options_.p), KOVREL_OK);
  Sink out;
  EXPECT_EQ(apply_through_callbacks(p.old_data, checked.bytes, &out, options_.p, UINT64_MAX,
                                    UINT64_MAX),
            KOVREL_OK);
  EXPECT_TRUE(out.bytes == p.new_data);
  Bytes other_old = p.old_data;
  other_old[other_old.size() / 2] ^= 1;
  Sink refused;
  // Only the status is checked here, not what had reached the writer by then.
  EXPECT_EQ(apply_through_callbacks(other_old, checked.bytes, &refused, options_.p, UINT64_MAX,
                                    UINT64_MAX),
            KOVREL_ERROR_WRONG_OLD_FILE);
  EXPECT_EQ(running_threads(), threads_before);
}

INSTANTIATE_TEST_SUITE_P(Threads, LibraryCalls, testing::Values(1u, 2u, 0u),
                         [](const testing::TestParamInfo<unsigned>& p) {
                           // Test names may hold only letters, digits and underscores and must
                           // differ, so 1 and 2 become "1Threads" and "2Threads", and 0 gets a
                           // word of its own.
                           return p.param == 0 ? std::string("EveryCore")
                                               : std::to_string(p.param) + "Threads";
                         });

TEST(LibraryNames, EveryStatusHasItsOwnName) {
  std::vector<std::string> names;
  // Walks the codes as one unbroken range, so a status added after KOVREL_ERROR_IO is not covered
  // until the bound is moved.
  for (int s = KOVREL_OK; s <= KOVREL_ERROR_IO; ++s) {
    const char* name = kovrel_status_name(s);
    // Must stop the test, because building a std::string from a null pointer is undefined.
    ASSERT_NE(name, nullptr);
    for (const std::string& earlier : names) EXPECT_NE(earlier, name);
    names.emplace_back(name);
  }
  // Compares the compiled-in library's version with the header this test was built against.
  EXPECT_STREQ(kovrel_version_string(), KOVREL_VERSION_STRING);
  EXPECT_EQ(kovrel_version_number(), static_cast<unsigned>(KOVREL_VERSION_NUMBER));
}

}  // namespace
