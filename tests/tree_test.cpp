// SPDX-License-Identifier: MIT
// Tree patches through the library: the round trip (contents, modes,
// symlinks, hard links, empty directories, renames), the manifest reader's
// refusals, a wrong old tree, and the all-or-nothing rule under
// cancellation and a full disk.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "checksum_trailer.h"
#include "kovrel.h"
#include "run_tool.h"
#include "scratch_dir.h"
#include "tree_content.h"
#include "tree_manifest.h"
#include "tree_patch.h"

namespace {

using kovrel::tree::Manifest;
using kovrel::tree::NewEntry;
using kovrel::tree::NewKind;
using kovrel::tree::OldEntry;
using kovrel::tree::OldKind;

// Checks tree patches end to end: each test builds an old and a new directory in a scratch
// directory, makes a patch or writes one by hand, applies it through the library or the tools, and
// compares the results as text listings from describe. Failure tests follow one pattern: spoil the
// old tree or the patch, expect a certain status, then list the scratch directory to show that no
// target or temporary entry was left. Trees owns that directory and removes it at scope end, so
// forked children must leave through _exit or exec. An ASSERT that fails in a helper ends only
// that helper.
void write_file(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A file that cannot be opened gives an empty string and no error, so a caller that compares two
// reads learns nothing when both fail.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes repeatable text by appending words picked by a seeded mt19937, whose sequence the C++
// standard fixes. Equal seeds give equal text, which is how the tests build files that are
// identical or nearly so on both sides. Whole words are appended, so the result has n to n + 15
// bytes, the longest word being 16 bytes. For one seed a shorter text is the beginning of a longer
// one.
std::string text(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "function f() {}\n",
                                "return x;\n", "const y = 3;\n", "// note\n"};
  std::string s;
  while (s.size() < n) s += words[rng() % 8];
  return s;
}

// A listing of a tree that shows everything a round trip must keep: kind,
// mode, content or target, and which names share an inode.
std::string describe(const std::string& root) {
  // Walks the tree with a stack of relative paths instead of recursion. The lines go into a map
  // keyed by path, so the listing comes out sorted whatever order the directories were visited in.
  std::map<std::string, std::string> lines;
  // Maps device and inode to the first path seen with them. The inode number alone would not do,
  // as it is unique only within one file system.
  std::map<std::pair<dev_t, ino_t>, std::string> first_name;
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string rel = pending.back();
    pending.pop_back();
    for (const std::string& name : dir_entries(root + "/" + rel)) {
      const std::string path = rel.empty() ? name : rel + "/" + name;
      // Filled by lstat, so a symlink is described as itself. With stat, a link to a directory
      // would be walked into and a dangling one would have nothing to show.
      struct stat st {};
      ::lstat((root + "/" + path).c_str(), &st);
      std::ostringstream line;
      // The stream is put back to decimal after the mode, since std::oct stays in force and would
      // also change how the hash below is printed.
      line << std::oct << (st.st_mode & 07777) << std::dec << " ";
      if (S_ISDIR(st.st_mode)) {
        line << "dir";
        pending.push_back(path);
      } else if (S_ISLNK(st.st_mode)) {
        char target[4096];
        // readlink writes no terminating NUL, so the string is built from the returned length. A
        // failure returns -1 and is shown as an empty target.
        const ssize_t n = ::readlink((root + "/" + path).c_str(), target, sizeof target);
        line << "link " << std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
      } else {
        const auto key = std::make_pair(st.st_dev, st.st_ino);
        // emplace keeps an existing entry, so a second name of the same inode gets the first name
        // back and is marked as linked to it. The visiting order depends only on the names and
        // kinds, so equal trees choose the same first name.
        const auto [at, inserted] = first_name.emplace(key, path);
        // The hash stands in for the content to keep the listing short. It is compared only with
        // hashes made in the same process, so it need not be the same from run to run.
        line << "file " << std::hash<std::string>{}(read_file(root + "/" + path));
        if (!inserted) line << " linked to " << at->second;
      }
      lines[path] = line.str();
    }
  }
  struct stat st {};
  ::stat(root.c_str(), &st);
  // The root's mode is printed in decimal, unlike the octal modes of the entries: 0750 shows as
  // 488.
  std::string out = "root " + std::to_string(st.st_mode & 07777) + "\n";
  for (const auto& [path, line] : lines) out += path + ": " + line + "\n";
  return out;
}

// The scratch directory of one test. Only the old and the new directory are created; the patch and
// the target are just names, because tests check that a failed call leaves them absent. The
// members are initialised in the order declared, so dir must stay first: the other paths are built
// from it.
struct Trees {
  std::string dir = make_scratch_dir("tree");
  std::string old_dir = dir + "/old";
  std::string new_dir = dir + "/new";
  std::string patch = dir + "/patch";
  std::string out = dir + "/out";
  Trees() {
    ::mkdir(old_dir.c_str(), 0755);
    ::mkdir(new_dir.c_str(), 0755);
  }
  // Also runs when an ASSERT leaves the test early, so a failing test leaves no scratch files
  // behind.
  ~Trees() { remove_tree(dir); }
};

// Old and new trees with every kind of change.
void make_release_pair(const Trees& t) {
  const std::string& o = t.old_dir;
  const std::string& n = t.new_dir;
  // Parents come before their children, since mkdir makes one level at a time.
  for (const std::string& d : {o + "/lib", o + "/lib/old_only", o + "/docs", o + "/empty"}) {
    ::mkdir(d.c_str(), 0755);
  }
  // The seed identifies the content: a file in the new tree made with the same size and seed has
  // the same bytes. Tests rely on these pairs, so a changed seed on one side turns a rename or an
  // unchanged file into something else.
  write_file(o + "/lib/main.js", text(20000, 1));
  write_file(o + "/lib/util.js", text(8000, 2));
  write_file(o + "/lib/stable.js", text(6000, 10));
  write_file(o + "/lib/old_only/gone.txt", text(3000, 3));
  write_file(o + "/docs/readme", text(500, 4));
  write_file(o + "/moved_whole", text(4000, 5));
  write_file(o + "/moved_changed", text(12000, 6));
  write_file(o + "/tool", "#!/bin/sh\necho old\n", 0755);
  write_file(o + "/empty_file", "");
  ::symlink("lib/main.js", (o + "/main").c_str());

  for (const std::string& d : {n + "/lib", n + "/lib/sub", n + "/docs", n + "/new_empty"}) {
    ::mkdir(d.c_str(), 0755);
  }
  std::string main_js = text(20000, 1);
  // Inserts 15 bytes, so everything after offset 5000 moves and the file's size changes as well.
  main_js.insert(5000, "/* a change */\n");
  write_file(n + "/lib/main.js", main_js);
  write_file(n + "/lib/util.js", text(8000, 2), 0600);  // mode change only
  write_file(n + "/lib/stable.js", text(6000, 10));  // unchanged, so not carried
  // The mode of docs is set to 0555 only at the end of the function, because without root rights
  // no file could be created in it after that.
  write_file(n + "/docs/readme", text(500, 4));
  write_file(n + "/lib/sub/moved_whole", text(4000, 5));  // renamed, identical
  std::string changed = text(12000, 6);
  // Ten bytes replace ten, so this file keeps its size and differs from moved_changed in the old
  // tree only there.
  changed.replace(100, 10, "CHANGED!!!");
  write_file(n + "/lib/sub/moved_changed", changed);  // renamed and changed
  write_file(n + "/tool", "#!/bin/sh\necho new\n", 0755);
  write_file(n + "/empty_file", "");
  write_file(n + "/another_empty", "");
  write_file(n + "/copy_of_readme", text(500, 4));  // identical to a kept file
  write_file(n + "/fresh", text(7000, 9));
  // Equal to fresh in content but with an inode of its own, while fresh_link is a second name of
  // fresh. A round trip that merged the twins or split the link would show in describe.
  write_file(n + "/fresh_twin", text(7000, 9));  // identical new files
  ::link((n + "/fresh").c_str(), (n + "/fresh_link").c_str());
  ::symlink("lib/main.js", (n + "/main").c_str());
  ::symlink("does/not/exist", (n + "/dangling").c_str());
  ::chmod((n + "/docs").c_str(), 0555);
  ::chmod(n.c_str(), 0750);
}

// Returns the path that the library reports for a failure. The buffer is turned into a std::string
// on return, so the result does not point into the local array.
std::string failed_path() {
  char buf[4096];
  kovrel_tree_failed_path(buf, sizeof buf);
  return buf;
}

TEST(TreePatch, RoundTripKeepsEverything) {
  Trees t;
  make_release_pair(t);
  ASSERT_EQ(kovrel_tree_create(t.old_dir.c_str(), t.new_dir.c_str(), t.patch.c_str(), nullptr),
            KOVREL_OK);
  // Taken after the patch is made, so the comparison at the end covers the test run and the
  // application, both of which only read the old tree.
  const std::string old_before = describe(t.old_dir);
  ASSERT_EQ(kovrel_tree_test(t.old_dir.c_str(), t.patch.c_str(), nullptr), KOVREL_OK);
  ASSERT_EQ(kovrel_tree_apply(t.old_dir.c_str(), t.out.c_str(), t.patch.c_str(), nullptr),
            KOVREL_OK);
  // The mode of the root is part of the listing, so the 0750 set on the new tree's root has to
  // arrive too.
  EXPECT_EQ(describe(t.out), describe(t.new_dir));
  EXPECT_EQ(describe(t.old_dir), old_before);
  // Nothing but the three trees and the patch beside them.
  EXPECT_EQ(dir_entries(t.dir), (std::vector<std::string>{"new", "old", "out", "patch"}));
}

TEST(TreePatch, SameBytesOnOneThreadAndMany) {
  Trees t;
  make_release_pair(t);
  // One run is limited to a single thread, and the other passes no options and leaves the number
  // to the library. Equal patches show that the way work is split among threads does not reach the
  // output.
  kovrel_options* one = kovrel_options_create();
  kovrel_options_set_threads(one, 1);
  ASSERT_EQ(kovrel_tree_create(t.old_dir.c_str(), t.new_dir.c_str(), t.patch.c_str(), one),
            KOVREL_OK);
  const std::string many = t.dir + "/many";
  ASSERT_EQ(kovrel_tree_create(t.old_dir.c_str(), t.new_dir.c_str(), many.c_str(), nullptr),
            KOVREL_OK);
  EXPECT_EQ(read_file(t.patch), read_file(many));
  kovrel_options_free(one);
}

TEST(TreePatch, ListsWhatChanges) {
  Trees t;
  make_release_pair(t);
  ASSERT_EQ(kovrel_tree_create(t.old_dir.c_str(), t.new_dir.c_str(), t.patch.c_str(), nullptr),
            KOVREL_OK);
  std::map<std::string, std::string> seen;
  // The lambda captures nothing, as it must convert to a plain C function pointer; the map reaches
  // it through the opaque pointer instead. The path and the description are copied into strings,
  // so nothing depends on the entry after the callback returns.
  auto collect = [](void* opaque, const kovrel_tree_entry* e) {
    auto* out = static_cast<std::map<std::string, std::string>*>(opaque);
    // The change is recorded as its number, followed by the old path where the entry has one, so a
    // moved file reads "3 from moved_whole".
    std::string what = std::to_string(e->change);
    if (e->old_path != nullptr) what += std::string(" from ") + e->old_path;
    (*out)[e->path] = what;
    // Zero lets the listing go on to the next entry.
    return 0;
  };
  ASSERT_EQ(kovrel_tree_list(t.patch.c_str(), collect, &seen), KOVREL_OK);
  // Looking up a path that was not reported inserts an empty string, which equals none of the
  // expected texts, so a missing entry fails here too.
  EXPECT_EQ(seen["lib/sub/moved_whole"], "3 from moved_whole");
  EXPECT_EQ(seen["lib/sub/moved_changed"], "3 from moved_changed");
  EXPECT_EQ(seen["lib/main.js"], std::to_string(KOVREL_TREE_CHANGED));
  EXPECT_EQ(seen["lib/util.js"], std::to_string(KOVREL_TREE_CHANGED));
  EXPECT_EQ(seen["docs/readme"], std::to_string(KOVREL_TREE_UNCHANGED));
  EXPECT_EQ(seen["fresh"], std::to_string(KOVREL_TREE_ADDED));
  EXPECT_EQ(seen["lib/old_only/gone.txt"], std::to_string(KOVREL_TREE_REMOVED));
  EXPECT_EQ(seen["empty"], std::to_string(KOVREL_TREE_REMOVED));
  // Uses count, since operator[] would create the very entry whose absence is checked.
  EXPECT_EQ(seen.count("lib/stable.js"), 0u);
}

// Each a change to the old tree that the patch must refuse, naming the
// entry, with nothing written.
TEST(TreePatch, WrongOldTreeIsNamedAndNothingIsWritten) {
  // One way to spoil the old tree, with the path that the library must then name. The lambdas
  // capture nothing and so fit the plain function pointer.
  struct Case {
    const char* name;
    void (*spoil)(const std::string& old_dir);
    const char* path;
  };
  const Case cases[] = {
      {"changed byte",
       [](const std::string& o) {
         std::string s = read_file(o + "/lib/main.js");
         // Flips one bit and leaves the size alone. write_file also sets the mode back to the 0644
         // it had, so only the content can give the change away.
         s[100] ^= 1;
         write_file(o + "/lib/main.js", s);
       },
       "lib/main.js"},
      {"missing", [](const std::string& o) { ::unlink((o + "/moved_whole").c_str()); },
       "moved_whole"},
      {"other size", [](const std::string& o) { write_file(o + "/docs/readme", "short"); },
       "docs/readme"},
      {"symlink for a file",
       [](const std::string& o) {
         ::unlink((o + "/tool").c_str());
         ::symlink("lib/main.js", (o + "/tool").c_str());
       },
       "tool"},
      // Entries the patch does not carry: the listing's or the group tags
      // name them, but a missing one leaves nothing to name but the tree.
      {"added file", [](const std::string& o) { write_file(o + "/lib/mine.txt", "mine"); },
       "lib/mine.txt"},
      {"unchanged file's mode",
       [](const std::string& o) { ::chmod((o + "/lib/stable.js").c_str(), 0600); },
       "lib/stable.js"},
      {"unchanged file's byte",
       [](const std::string& o) {
         std::string s = read_file(o + "/lib/stable.js");
         // As with main.js, size and mode stay as they were, so the only evidence is in the
         // content of a file that the patch does not carry.
         s[10] ^= 1;
         write_file(o + "/lib/stable.js", s);
       },
       "lib/stable.js"},
      {"unchanged file missing",
       [](const std::string& o) { ::unlink((o + "/lib/stable.js").c_str()); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New trees for each case, so that the spoils do not add up.
    Trees t;
    make_release_pair(t);
    ASSERT_EQ(kovrel_tree_create(t.old_dir.c_str(), t.new_dir.c_str(), t.patch.c_str(), nullptr),
              KOVREL_OK);
    c.spoil(t.old_dir);
    EXPECT_EQ(kovrel_tree_apply(t.old_dir.c_str(), t.out.c_str(), t.patch.c_str(), nullptr),
              KOVREL_ERROR_WRONG_OLD_FILE);
    // For the missing unchanged file an empty path is expected: the refusal concerns the tree as a
    // whole.
    EXPECT_EQ(failed_path(), c.path);
    kovrel_error_info info{};
    kovrel_last_error(&info, sizeof info);
    // The blame has to fall on the old side, not on the patch, which is intact here.
    EXPECT_EQ(info.role, KOVREL_ROLE_OLD);
    // The target "out" must be absent, and because dir_entries also returns names that begin with
    // a dot, a hidden temporary directory would show up as well.
    EXPECT_EQ(dir_entries(t.dir), (std::vector<std::string>{"new", "old", "patch"}));
  }
}

TEST(TreePatch, DamagedPatchIsRefused) {
  Trees t;
  make_release_pair(t);
  ASSERT_EQ(kovrel_tree_create(t.old_dir.c_str(), t.new_dir.c_str(), t.patch.c_str(), nullptr),
            KOVREL_OK);
  const std::string good = read_file(t.patch);
  // A flipped bit in the header, the manifest or the content patch; a cut.
  for (const std::size_t at : {std::size_t{3}, std::size_t{20}, std::size_t{80}, good.size() / 2,
                               good.size() - 5}) {
    // Starts from the good bytes in each round, so exactly one bit is wrong at a time. XOR with a
    // single bit is sure to change the byte, which writing a fixed value would not be.
    std::string bad = good;
    bad[at] ^= 0x10;
    write_file(t.patch, bad);
    EXPECT_EQ(kovrel_tree_apply(t.old_dir.c_str(), t.out.c_str(), t.patch.c_str(), nullptr),
              KOVREL_ERROR_CORRUPT_PATCH)
        << "byte " << at;
    EXPECT_EQ(dir_entries(t.dir), (std::vector<std::string>{"new", "old", "patch"}));
  }
  // One byte short is the smallest cut, and the easiest to miss for a reader that checks only what
  // it has consumed.
  write_file(t.patch, good.substr(0, good.size() - 1));
  EXPECT_EQ(kovrel_tree_apply(t.old_dir.c_str(), t.out.c_str(), t.patch.c_str(), nullptr),
            KOVREL_ERROR_CORRUPT_PATCH);
}

TEST(TreePatch, PatchWithinATreeIsRefused) {
  Trees t;
  make_release_pair(t);
  // Covers the top of the new tree and a subdirectory of the old one, so comparing the patch's
  // parent directory with the two roots would not be enough to pass.
  for (const std::string& patch : {t.new_dir + "/patch", t.old_dir + "/lib/patch"}) {
    EXPECT_EQ(kovrel_tree_create(t.old_dir.c_str(), t.new_dir.c_str(), patch.c_str(), nullptr),
              KOVREL_ERROR_INVALID_ARGUMENT);
    // The refusal has to come before the patch file is created, as a file left here would itself
    // change one of the trees.
    EXPECT_NE(::access(patch.c_str(), F_OK), 0);
  }
}

TEST(TreePatch, TargetThatExistsIsRefused) {
  Trees t;
  make_release_pair(t);
  ASSERT_EQ(kovrel_tree_create(t.old_dir.c_str(), t.new_dir.c_str(), t.patch.c_str(), nullptr),
            KOVREL_OK);
  ::mkdir(t.out.c_str(), 0755);
  EXPECT_EQ(kovrel_tree_apply(t.old_dir.c_str(), t.out.c_str(), t.patch.c_str(), nullptr),
            KOVREL_ERROR_IO);
  kovrel_error_info info{};
  kovrel_last_error(&info, sizeof info);
  // The error number tells this refusal from other I/O errors, such as a target that cannot be
  // created.
  EXPECT_EQ(info.sys_errno, EEXIST);
  // The directory that was already there must be left empty, not filled and not used for temporary
  // files.
  EXPECT_TRUE(dir_entries(t.out).empty());
}

// A new file of a new name that much of another changed file repeats (a
// module split off another) is rebuilt in a second stage from that file as
// rebuilt, in every form of application; a first-stage file keeps its mode
// even when that mode forbids the reading the second stage does.
TEST(TreePatch, FileSplitOffAnotherIsRebuiltFromTheNewFile) {
  Trees t;
  // At about 2.6 MB the file is far larger than those of the release pair, so storing split_off.js
  // afresh could not stay within the size checked below.
  const std::string big = text(2600000, 11);
  write_file(t.old_dir + "/big.js", big);
  std::string changed = big;
  changed.insert(1000, "/* a change */");
  // Mode 0200 lets the owner write but not read. write_file sets the mode after the content is
  // written, so the file is complete by then.
  write_file(t.new_dir + "/big.js", changed, 0200);
  // Five bytes replace five on top of the earlier insertion. The split-off file thus differs from
  // the new big.js in this spot alone, and from the old one in the insertion too, which makes the
  // rebuilt file its closest source.
  changed.replace(500000, 5, "SPLIT");
  write_file(t.new_dir + "/split_off.js", changed);
  ASSERT_EQ(kovrel_tree_create(t.old_dir.c_str(), t.new_dir.c_str(), t.patch.c_str(), nullptr),
            KOVREL_OK);
  kovrel::tree::TreeHeader header;
  const std::string bytes = read_file(t.patch);
  ASSERT_TRUE(kovrel::tree::decode_header(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                          &header));
  EXPECT_EQ(header.content_format, kovrel::tree::kContentTwoStages);
  // Two files of 2.6 MB each have to fit in under 20,000 bytes, which works only if both are
  // expressed through content that already exists.
  EXPECT_LT(bytes.size(), 20000u);
  // A flipped bit in the stages' table, the first patch or the second.
  const std::size_t content = kovrel::tree::kTreeHeaderSize + header.manifest_packed;
  // The offsets are counted from the end of the packed manifest, so they keep hitting the content
  // whatever length the manifest has.
  for (const std::size_t at : {content + 9, content + 40, bytes.size() - 40}) {
    std::string bad = bytes;
    bad[at] ^= 0x04;
    write_file(t.patch, bad);
    // Any failure will do here: the status may depend on which part of the content the flipped bit
    // falls in.
    EXPECT_NE(kovrel_tree_apply(t.old_dir.c_str(), t.out.c_str(), t.patch.c_str(), nullptr),
              KOVREL_OK)
        << at;
    EXPECT_EQ(dir_entries(t.dir), (std::vector<std::string>{"new", "old", "patch"}));
  }
  // Puts the intact patch back after the damaged ones; the three checks below need it.
  write_file(t.patch, bytes);
  ASSERT_EQ(kovrel_tree_test(t.old_dir.c_str(), t.patch.c_str(), nullptr), KOVREL_OK);
  ASSERT_EQ(kovrel_tree_apply(t.old_dir.c_str(), t.out.c_str(), t.patch.c_str(), nullptr),
            KOVREL_OK);
  EXPECT_EQ(describe(t.out), describe(t.new_dir));
  // Comes last because it turns the old tree into the new one, after which the patch no longer
  // fits.
  ASSERT_EQ(kovrel_tree_apply_in_place(t.old_dir.c_str(), t.patch.c_str(), nullptr), KOVREL_OK);
  EXPECT_EQ(describe(t.old_dir), describe(t.new_dir));
}

// --- In place -----------------------------------------------------------------

TEST(TreePatch, OldSideLeavesOutALargeNearCopy) {
  Trees t;
  const std::string module = text(200000, 5);
  const std::string other = text(100000, 6);
  write_file(t.old_dir + "/module.js", module);
  std::string copy = module;
  // Six bytes replace six, so the copy has the size of module.js and differs from it in this one
  // place.
  copy.replace(1000, 6, "legacy");
  ::mkdir((t.old_dir + "/legacy").c_str(), 0755);
  write_file(t.old_dir + "/legacy/module.js", copy);
  write_file(t.old_dir + "/other.js", other);
  std::string changed = module;
  changed.insert(150000, "/* a change */");
  write_file(t.new_dir + "/module.js", changed);
  ASSERT_EQ(kovrel_tree_create(t.old_dir.c_str(), t.new_dir.c_str(), t.patch.c_str(), nullptr),
            KOVREL_OK);
  // The removed copy adds nothing the content needs; the removed file
  // unlike any other stays, as content may have moved from it.
  kovrel::tree::TreePatch patch;
  // Reads the patch's own structures rather than applying it, as the choice of old files cannot be
  // seen in the resulting tree.
  ASSERT_EQ(kovrel::tree::read_tree_patch(t.patch.c_str(), &patch), KOVREL_OK);
  std::vector<std::string> old_side;
  // old_stream holds indices into old_entries, not paths, so they are translated before the
  // comparison.
  for (const std::uint64_t i : patch.manifest.old_stream) {
    old_side.push_back(patch.manifest.old_entries[i].path);
  }
  // legacy/module.js and other.js are both gone from the new tree, yet only the second is kept on
  // the old side.
  EXPECT_EQ(old_side, (std::vector<std::string>{"module.js", "other.js"}));
  // Leaving out the copy must not cost correctness, so the patch still has to rebuild the new tree
  // in full.
  ASSERT_EQ(kovrel_tree_apply(t.old_dir.c_str(), t.out.c_str(), t.patch.c_str(), nullptr),
            KOVREL_OK);
  EXPECT_EQ(describe(t.out), describe(t.new_dir));
}

TEST(TreeInPlace, UpdatesTheTreeItself) {
  Trees t;
  make_release_pair(t);
  ASSERT_EQ(kovrel_tree_create(t.old_dir.c_str(), t.new_dir.c_str(), t.patch.c_str(), nullptr),
            KOVREL_OK);
  ASSERT_EQ(kovrel_tree_apply_in_place(t.old_dir.c_str(), t.patch.c_str(), nullptr), KOVREL_OK);
  // The old directory now has to match the new one, its own mode included.
  EXPECT_EQ(describe(t.old_dir), describe(t.new_dir));
  EXPECT_EQ(dir_entries(t.dir), (std::vector<std::string>{"new", "old", "patch"}));
  // Applied again, the tree is no longer the one the patch was made from.
  EXPECT_EQ(kovrel_tree_apply_in_place(t.old_dir.c_str(), t.patch.c_str(), nullptr),
            KOVREL_ERROR_WRONG_OLD_FILE);
}

// Where the file system cannot exchange two directories, the old tree is
// renamed aside, the new one renamed in and the old one removed: the same
// tree, nothing left beside it; and a refusal still leaves the tree.
TEST(TreeInPlace, WithoutExchangeRenamesAside) {
  // Sets the switch for this test and takes it back in the destructor. A failed ASSERT returns
  // from the test at once, and without the destructor the following tests would run with the
  // exchange still turned off.
  struct Switch {
    Switch() { kovrel::tree::set_no_rename_exchange_for_tests(true); }
    ~Switch() { kovrel::tree::set_no_rename_exchange_for_tests(false); }
  } without_exchange;
  Trees t;
  make_release_pair(t);
  ASSERT_EQ(kovrel_tree_create(t.old_dir.c_str(), t.new_dir.c_str(), t.patch.c_str(), nullptr),
            KOVREL_OK);
  // A file the patch does not know makes the first attempt fail, so the refusal is tried on this
  // path before the success.
  write_file(t.old_dir + "/lib/mine.txt", "keep me");
  // Records the tree with the added file in it, since the refusal has to leave that file in place
  // too.
  const std::string spoiled = describe(t.old_dir);
  EXPECT_EQ(kovrel_tree_apply_in_place(t.old_dir.c_str(), t.patch.c_str(), nullptr),
            KOVREL_ERROR_WRONG_OLD_FILE);
  EXPECT_EQ(describe(t.old_dir), spoiled);
  // With the added file gone the tree is again the one the patch was made from, and the same patch
  // must now succeed.
  ASSERT_EQ(::unlink((t.old_dir + "/lib/mine.txt").c_str()), 0);
  ASSERT_EQ(kovrel_tree_apply_in_place(t.old_dir.c_str(), t.patch.c_str(), nullptr), KOVREL_OK);
  EXPECT_EQ(describe(t.old_dir), describe(t.new_dir));
  // The old tree, once set aside under another name, must be gone from the parent directory by the
  // time the call returns.
  EXPECT_EQ(dir_entries(t.dir), (std::vector<std::string>{"new", "old", "patch"}));
}

// In place, the old tree must be exactly the listed one, so that nothing
// the user added is lost; every refusal leaves it as it was.
TEST(TreeInPlace, RefusesAndLeavesTheTree) {
  // Like the cases for applying to a new target, with the expected status added to each one.
  struct Case {
    const char* name;
    void (*spoil)(const std::string& old_dir);
    int status;
    const char* path;
  };
  const Case cases[] = {
      {"added file", [](const std::string& o) { write_file(o + "/lib/mine.txt", "keep me"); },
       KOVREL_ERROR_WRONG_OLD_FILE, "lib/mine.txt"},
      {"added directory", [](const std::string& o) { ::mkdir((o + "/extra").c_str(), 0755); },
       KOVREL_ERROR_WRONG_OLD_FILE, "extra"},
      {"changed file",
       [](const std::string& o) {
         std::string s = read_file(o + "/moved_changed");
         // Flips one bit of a file that the patch reads as the source of a rename, with the size
         // kept.
         s[5] ^= 1;
         write_file(o + "/moved_changed", s);
       },
       KOVREL_ERROR_WRONG_OLD_FILE, "moved_changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trees t;
    make_release_pair(t);
    ASSERT_EQ(kovrel_tree_create(t.old_dir.c_str(), t.new_dir.c_str(), t.patch.c_str(), nullptr),
              KOVREL_OK);
    c.spoil(t.old_dir);
    // Taken after the spoil: the refusal has to keep the spoiled tree, including what was added,
    // and not bring back the original.
    const std::string before = describe(t.old_dir);
    EXPECT_EQ(kovrel_tree_apply_in_place(t.old_dir.c_str(), t.patch.c_str(), nullptr), c.status);
    EXPECT_EQ(failed_path(), c.path);
    EXPECT_EQ(describe(t.old_dir), before);
    EXPECT_EQ(dir_entries(t.dir), (std::vector<std::string>{"new", "old", "patch"}));
  }
}

TEST(TreeInPlace, CancelledAnywhereLeavesTheTree) {
  Trees t;
  make_release_pair(t);
  ASSERT_EQ(kovrel_tree_create(t.old_dir.c_str(), t.new_dir.c_str(), t.patch.c_str(), nullptr),
            KOVREL_OK);
  const std::string before = describe(t.old_dir);
  // Each round cancels one progress report later than the round before. With stop_at 3 the counter
  // goes 2, 1, 0, and the third report asks to stop. Once stop_at exceeds the number of reports,
  // nothing cancels the call, it succeeds, and the loop ends.
  for (int stop_at = 1;; ++stop_at) {
    struct Count {
      int left;
    } count{stop_at};
    kovrel_options* options = kovrel_options_create();
    kovrel_options_set_progress(
        options,
        [](void* opaque, std::uint64_t, std::uint64_t, kovrel_stage) {
          return --static_cast<Count*>(opaque)->left <= 0 ? 1 : 0;
        },
        &count);
    const int st = kovrel_tree_apply_in_place(t.old_dir.c_str(), t.patch.c_str(), options);
    // Freed before the checks, since a failing ASSERT would return and leak the options.
    kovrel_options_free(options);
    if (st == KOVREL_OK) break;
    ASSERT_EQ(st, KOVREL_ERROR_CANCELLED) << stop_at;
    // An in-place run that changed the tree before the last point where it can still be cancelled
    // would show up here as a half-updated tree.
    EXPECT_EQ(describe(t.old_dir), before) << stop_at;
    EXPECT_EQ(dir_entries(t.dir), (std::vector<std::string>{"new", "old", "patch"})) << stop_at;
    // Bounds the loop, which would otherwise go on without end if the call kept reporting a
    // cancellation.
    ASSERT_LT(stop_at, 1000);
  }
  // The round that ended the loop was a complete application, so the tree has to be the new one
  // now.
  EXPECT_EQ(describe(t.old_dir), describe(t.new_dir));
}

// --- Hostile manifests -------------------------------------------------------

Manifest small_manifest() {
  // The smallest manifest with a directory, a file below it and a content stream, valid as it
  // stands. The spoiling lambdas address its entries by index: 0 is the directory "a" and 1 is the
  // file "a/f", on both the old and the new side. Changing the order here would make them spoil
  // something else.
  Manifest m;
  m.old_entries.push_back(OldEntry{"a", OldKind::kDir, 0755, 0, false, 0, ""});
  m.old_entries.push_back(OldEntry{"a/f", OldKind::kFile, 0644, 10, true, 7, ""});
  // An index into old_entries: the stream consists of "a/f", the only file.
  m.old_stream = {1};
  NewEntry d;
  d.path = "a";
  d.kind = NewKind::kDir;
  d.mode = 0755;
  NewEntry f;
  f.path = "a/f";
  f.kind = NewKind::kStream;
  f.mode = 0644;
  f.size = 10;
  f.tag = 9;
  // The parent goes before its child; one of the hostile cases is just this pair swapped.
  m.new_entries = {d, f};
  return m;
}

// No old file carries a tag of its own: the pairs of group tags name the
// one wrong file wherever it is, and name none when two are wrong.
TEST(TreeManifest, GroupTagsNameOneWrongFile) {
  // Covers a single file, the smallest pair, a count that is no power of two, an exact power, and
  // a large set.
  for (const std::size_t count : {1, 2, 7, 64, 1000}) {
    SCOPED_TRACE(count);
    std::vector<kovrel::tree::Digest> digests(count);
    for (std::size_t k = 0; k < count; ++k) {
      // Spreads the index over two bytes so that all digests differ: file 300 gets 44 in the first
      // byte and 1 in the second. One byte alone would repeat after 256 files.
      digests[k][0] = static_cast<std::uint8_t>(k);
      digests[k][1] = static_cast<std::uint8_t>(k >> 8);
    }
    // The functions take pointers, so the digests must stay where they are while the views are in
    // use.
    std::vector<const kovrel::tree::Digest*> views;
    for (const auto& d : digests) views.push_back(&d);
    const std::vector<std::uint32_t> tags = kovrel::tree::group_tags_of(views);
    // Two tags are expected for each bit that group_tag_bits gives for the count.
    EXPECT_EQ(tags.size(), 2 * kovrel::tree::group_tag_bits(count));
    // SIZE_MAX means that no file can be named, here because none is wrong.
    EXPECT_EQ(kovrel::tree::wrong_grouped_file(tags, views), SIZE_MAX);
    // The first, a middle and the last file. With a count of one all three are file 0.
    for (const std::size_t wrong : {std::size_t{0}, count / 2, count - 1}) {
      auto spoiled = digests;
      // Byte 31 takes no part in the numbering above, so the spoiled digest cannot turn into that
      // of another file.
      spoiled[wrong][31] ^= 1;
      // New views are needed because the copy lies at other addresses; the old ones would still
      // show the unspoiled digests.
      std::vector<const kovrel::tree::Digest*> spoiled_views;
      for (const auto& d : spoiled) spoiled_views.push_back(&d);
      EXPECT_EQ(kovrel::tree::wrong_grouped_file(tags, spoiled_views), wrong);
      if (count > 1) {
        // Spoils a second file that is sure to be another one: file 1 if file 0 is already wrong,
        // otherwise file 0. The views point at the digests, so they see the change without being
        // rebuilt.
        spoiled[wrong == 0 ? 1 : 0][31] ^= 1;
        EXPECT_EQ(kovrel::tree::wrong_grouped_file(tags, spoiled_views), SIZE_MAX);
      }
    }
  }
}

TEST(TreeManifest, HostileManifestsAreRefused) {
  {
    Manifest decoded;
    const char* problem = nullptr;
    // Shows first that the unspoiled manifest is accepted. Without this, a decoder that refused
    // everything would pass all the cases below.
    ASSERT_TRUE(kovrel::tree::decode_manifest(kovrel::tree::encode_manifest(small_manifest()),
                                              &decoded, &problem))
        << problem;
    // small_manifest does not set this sum; the value 10 comes from the size of its one stream
    // entry.
    EXPECT_EQ(decoded.new_stream_size, 10u);
    EXPECT_EQ(decoded.old_stream, (std::vector<std::uint64_t>{1}));
  }
  struct Case {
    const char* name;
    void (*spoil)(Manifest* m);
  };
  // Each case spoils one property, so that a refusal points at one rule. The changes are made on
  // the structure and then encoded, which keeps the bytes well formed and leaves the values alone
  // to be refused.
  const Case cases[] = {
      {"absolute path", [](Manifest* m) { m->new_entries[1].path = "/a/f"; }},
      {"dot-dot", [](Manifest* m) { m->new_entries[1].path = "a/../f"; }},
      {"dot-dot alone", [](Manifest* m) { m->new_entries[0].path = ".."; }},
      {"dot", [](Manifest* m) { m->new_entries[1].path = "a/."; }},
      {"empty component", [](Manifest* m) { m->new_entries[1].path = "a//f"; }},
      {"trailing slash", [](Manifest* m) { m->new_entries[1].path = "a/f/"; }},
      {"empty path", [](Manifest* m) { m->new_entries[0].path = ""; }},
      {"NUL in a name", [](Manifest* m) { m->new_entries[1].path = std::string("a/f\0x", 5); }},
      {"name too long", [](Manifest* m) { m->new_entries[1].path = "a/" + std::string(256, 'x'); }},
      {"duplicate", [](Manifest* m) { m->new_entries[1].path = "a"; }},
      {"out of order", [](Manifest* m) { std::swap(m->new_entries[0], m->new_entries[1]); }},
      {"parent not listed", [](Manifest* m) { m->new_entries[1].path = "b/f"; }},
      {"through a symlink the patch made",
       [](Manifest* m) {
         // With "a" turned into a link to /etc, creating "a/f" would write outside the target. The
         // path of the child looks harmless, so the kind of its parent has to be checked.
         m->new_entries[0].kind = NewKind::kSymlink;
         m->new_entries[0].target = "/etc";
       }},
      {"through a file",
       [](Manifest* m) {
         // A copy of "a/f" placed below "a/f" itself. The order is right and the parent is listed,
         // but the parent is a file.
         NewEntry under = m->new_entries[1];
         under.path = "a/f/g";
         m->new_entries.push_back(under);
       }},
      {"old path through a file",
       [](Manifest* m) { m->old_entries[0].kind = OldKind::kFile; }},
      {"hard link forward",
       [](Manifest* m) {
         m->new_entries[1].kind = NewKind::kHardLink;
         // Entry 1 names itself. A link has to point at an entry that comes earlier, so that the
         // file exists when the link is made.
         m->new_entries[1].link = 1;
       }},
      {"hard link to a directory",
       [](Manifest* m) {
         m->new_entries[1].kind = NewKind::kHardLink;
         // Index 0 is earlier, as it should be, but it is the directory "a".
         m->new_entries[1].link = 0;
       }},
      {"copy of a directory",
       [](Manifest* m) {
         m->new_entries[1].kind = NewKind::kCopy;
         m->new_entries[1].old_index = 0;
       }},
      {"copy of a missing entry",
       [](Manifest* m) {
         m->new_entries[1].kind = NewKind::kCopy;
         // There are only two old entries, so index 7 would read past the end of the list.
         m->new_entries[1].old_index = 7;
       }},
      {"old stream twice", [](Manifest* m) { m->old_stream = {1, 1}; }},
      {"old stream names a directory", [](Manifest* m) { m->old_stream = {0}; }},
      {"sizes overflow",
       [](Manifest* m) {
         // Copied before the size is changed, so it keeps the size 10. The true sum is UINT64_MAX
         // + 10, which in 64 bits wraps round to 9 and would look like a small stream. "a/g" sorts
         // after "a/f", so the order gives no other reason to refuse.
         NewEntry g = m->new_entries[1];
         g.path = "a/g";
         m->new_entries[1].size = UINT64_MAX;
         m->new_entries.push_back(g);
       }},
      {"mode out of range", [](Manifest* m) { m->new_entries[1].mode = 010000; }},
      {"empty symlink target",
       [](Manifest* m) {
         m->new_entries[1].kind = NewKind::kSymlink;
         m->new_entries[1].target = "";
       }},
  };
  for (const Case& c : cases) {
    // Each case gets its own manifest, as the spoils change it in place.
    Manifest m = small_manifest();
    c.spoil(&m);
    Manifest decoded;
    const char* problem = nullptr;
    EXPECT_FALSE(
        kovrel::tree::decode_manifest(kovrel::tree::encode_manifest(m), &decoded, &problem))
        << c.name;
  }
  // Every cut of a good manifest, and a byte more.
  std::vector<std::uint8_t> bytes = kovrel::tree::encode_manifest(small_manifest());
  // Runs from the empty input to one byte short, so each field is cut off somewhere and the
  // decoder has to check the length before it reads.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    Manifest decoded;
    const char* problem = nullptr;
    EXPECT_FALSE(kovrel::tree::decode_manifest(std::span(bytes.data(), n), &decoded, &problem))
        << n;
  }
  // Bytes after the end are refused too, so a manifest cannot carry data that the decoder passes
  // over.
  bytes.push_back(0);
  Manifest decoded;
  const char* problem = nullptr;
  EXPECT_FALSE(kovrel::tree::decode_manifest(bytes, &decoded, &problem));
}

// The carried part grows into the whole manifest with the old tree's
// listing, and a part that does not fit the listing is refused: among them
// a symlink the patch makes over a directory whose unlisted entries would
// then lie beyond it.
TEST(TreeManifest, PartThatDoesNotFitTheListingIsRefused) {
  // The old tree as found on disk: a directory and one file in it. The parts below carry only "a",
  // so "a/f" has to be filled in from here.
  const std::vector<OldEntry> listing = {OldEntry{"a", OldKind::kDir, 0755, 0, false, 0, ""},
                                         OldEntry{"a/f", OldKind::kFile, 0644, 10, true, 0, ""}};
  // Builds a part with one old and one new entry for "a", with the kinds left to the case. The
  // target is set for every kind, though it matters only for a symlink; the accepted part below is
  // a directory that has it as well.
  auto part_with = [](OldKind old_kind, NewKind new_kind) {
    Manifest part;
    part.old_entries.push_back(OldEntry{"a", old_kind, 0755, 0, false, 0, ""});
    NewEntry e;
    e.path = "a";
    e.kind = new_kind;
    e.mode = 0700;
    e.target = "/etc";
    part.new_entries.push_back(e);
    // One old file, "a/f", is left uncarried, and this count has to agree with the listing.
    part.grouped_count = 1;
    return part;
  };
  Manifest whole;
  const char* problem = nullptr;
  // The valid part comes first, so the refusals below cannot be put down to the way part_with
  // builds its parts.
  ASSERT_TRUE(kovrel::tree::expand_manifest(part_with(OldKind::kDir, NewKind::kDir), listing,
                                            &whole, &problem))
      << problem;
  ASSERT_EQ(whole.new_entries.size(), 2u);
  // The carried entry wins over the listing, where "a" has mode 0755.
  EXPECT_EQ(whole.new_entries[0].mode, 0700u);
  // The uncarried file turns into a copy of old entry 1, with its size taken from the listing.
  EXPECT_EQ(whole.new_entries[1].kind, NewKind::kCopy);
  EXPECT_EQ(whole.new_entries[1].old_index, 1u);
  EXPECT_EQ(whole.new_entries[1].size, 10u);

  struct Case {
    const char* name;
    Manifest part;
  };
  std::vector<Case> cases = {
      {"symlink over unlisted entries", part_with(OldKind::kDir, NewKind::kSymlink)},
      {"old entry of another kind", part_with(OldKind::kFile, NewKind::kDir)},
      {"old files that do not add up", part_with(OldKind::kDir, NewKind::kDir)},
      {"new-only path the old tree holds", part_with(OldKind::kDir, NewKind::kDir)},
  };
  // Claims two uncarried files where the listing has only "a/f".
  cases[2].part.grouped_count = 2;
  // Adds "a/f" as a new entry without carrying an old one for it. That amounts to saying the old
  // tree has no such path, which the listing contradicts.
  NewEntry f;
  f.path = "a/f";
  f.kind = NewKind::kStream;
  f.mode = 0644;
  cases[3].part.new_entries.push_back(f);
  for (const Case& c : cases) {
    EXPECT_FALSE(kovrel::tree::expand_manifest(c.part, listing, &whole, &problem)) << c.name;
  }
}

// A patch whose manifest was replaced by a hostile one, with a valid header
// check, is refused by the applier before anything is written.
TEST(TreeManifest, ApplierRefusesHostileManifestBeforeWriting) {
  Trees t;
  write_file(t.old_dir + "/f", "0123456789");
  write_file(t.new_dir + "/f", "0123456789+");
  ASSERT_EQ(kovrel_tree_create(t.old_dir.c_str(), t.new_dir.c_str(), t.patch.c_str(), nullptr),
            KOVREL_OK);
  const std::string good = read_file(t.patch);
  kovrel::tree::TreeHeader header;
  ASSERT_TRUE(kovrel::tree::decode_header(reinterpret_cast<const std::uint8_t*>(good.data()),
                                          &header));
  // The content that follows the manifest is kept from the good patch, so only the manifest
  // differs.
  const std::string content = good.substr(kovrel::tree::kTreeHeaderSize + header.manifest_packed);
  // A path that climbs out at once, an absolute one, and one that goes down a level before
  // climbing out.
  for (const char* path : {"../escape", "/tmp/abs", "x/../../y"}) {
    Manifest m;
    m.old_entries.push_back(OldEntry{"f", OldKind::kFile, 0644, 10, true, 0, ""});
    m.old_stream = {0};
    NewEntry e;
    e.path = path;
    e.kind = NewKind::kStream;
    e.mode = 0644;
    // The length of the new file "0123456789+", so the size gives no reason for a refusal.
    e.size = 11;
    m.new_entries.push_back(e);
    std::vector<std::uint8_t> raw = kovrel::tree::encode_manifest(m);
    std::vector<std::uint8_t> packed;
    ASSERT_TRUE(kovrel::tree::pack_manifest(raw, &packed));
    const std::size_t packed_len = packed.size();
    // Both sizes have to be in the header before it is encoded, since the check computed next
    // covers them.
    header.manifest_packed = packed_len;
    header.manifest_size = raw.size();
    std::uint8_t head[kovrel::tree::kTreeHeaderSize];
    kovrel::tree::encode_header(header, head);
    // The check is taken over the first 40 header bytes and the packed manifest. The header is
    // therefore encoded twice: once to get the bytes to hash, and again to take in the finished
    // check. With a wrong check the patch would be refused for that, and the manifest's paths
    // would not be tested.
    kovrel::Sha256 sha;
    sha.update(head, 40);
    sha.update(packed.data(), packed_len);
    sha.finish(header.check.data());
    kovrel::tree::encode_header(header, head);
    write_file(t.patch, std::string(reinterpret_cast<char*>(head), sizeof head) +
                            std::string(packed.begin(), packed.end()) + content);
    EXPECT_EQ(kovrel_tree_apply(t.old_dir.c_str(), t.out.c_str(), t.patch.c_str(), nullptr),
              KOVREL_ERROR_CORRUPT_PATCH)
        << path;
    EXPECT_EQ(dir_entries(t.dir), (std::vector<std::string>{"new", "old", "patch"}));
  }
}

// --- Version 2 patches -------------------------------------------------------

// tests/data/tree_v2.kovtree was written by the release that wrote version
// 2 (magic "KOVTREE2"), from the old tree below to the new one: a file
// changed, one removed with its directory, one renamed, one added, a
// symlink, an empty directory kept and one added.
const std::string kTreeV2Patch = std::string(KOVREL_TEST_DATA_DIR) + "/tree_v2.kovtree";

// Rebuilds the two trees that the stored patch was made from. The patch is a fixed file, so names,
// contents and modes here cannot be changed without breaking the tests that use it.
void make_v2_trees(const Trees& t) {
  const std::string& o = t.old_dir;
  const std::string& n = t.new_dir;
  for (const std::string& d : {o + "/lib", o + "/empty", n + "/src", n + "/empty",
                               n + "/newempty"}) {
    ::mkdir(d.c_str(), 0755);
  }
  write_file(o + "/a.txt", "one\ntwo\nthree\nfour\nfive\n");
  write_file(o + "/keep.txt", "kept\n");
  write_file(o + "/gone.txt", "removed\n");
  write_file(o + "/lib/moved.txt", "a file that moves\n");
  ::symlink("a.txt", (o + "/link").c_str());
  write_file(n + "/a.txt", "one\ntwo\n3\nfour\nfive\nsix\n");
  write_file(n + "/keep.txt", "kept\n");
  write_file(n + "/src/moved.txt", "a file that moves\n");
  write_file(n + "/new.txt", "fresh\n", 0755);
  ::symlink("a.txt", (n + "/link").c_str());
  // chmod sets the mode exactly, whereas the mode given to mkdir is reduced by the umask.
  for (const std::string& d : {o, n}) ::chmod(d.c_str(), 0755);
}

TEST(TreeVersion2, AppliesTestsAndListsAsBefore) {
  Trees t;
  make_v2_trees(t);
  const std::string old_before = describe(t.old_dir);
  EXPECT_EQ(kovrel_tree_test(t.old_dir.c_str(), kTreeV2Patch.c_str(), nullptr), KOVREL_OK);
  // The new tree is not the old one, so testing against it has to fail; this shows that the
  // success above was not given to just any tree.
  EXPECT_EQ(kovrel_tree_test(t.new_dir.c_str(), kTreeV2Patch.c_str(), nullptr),
            KOVREL_ERROR_WRONG_OLD_FILE);
  ToolRun run = run_kovmira(t.old_dir, t.out, kTreeV2Patch);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(describe(t.out), describe(t.new_dir));
  EXPECT_EQ(describe(t.old_dir), old_before);

  ToolLimits capture;
  // Standard output goes to /dev/null by default, which would leave run.out empty.
  capture.stdout_mode = StdoutMode::kCapture;
  run = run_tool(kovmira_path(), {"--info", kTreeV2Patch}, capture);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  // The order and the totals are both fixed. The three added are new.txt, newempty and src, the
  // two removed are gone.txt and lib, and the three unchanged, not listed by name, are keep.txt,
  // empty and link.
  EXPECT_EQ(run.out,
            "changed: a.txt\nadded: new.txt\nadded: newempty/\nadded: src/\n"
            "renamed: lib/moved.txt -> src/moved.txt\nremoved: gone.txt\nremoved: lib/\n"
            "summary: 3 added, 2 removed, 1 renamed, 1 changed, 3 unchanged\n");

  // In place, an entry the patch does not know is refused; without it the
  // tree becomes the new one.
  write_file(t.old_dir + "/stray", "x");
  EXPECT_EQ(kovrel_tree_apply_in_place(t.old_dir.c_str(), kTreeV2Patch.c_str(), nullptr),
            KOVREL_ERROR_WRONG_OLD_FILE);
  // Takes away only the stray file; the next check then shows that the refused call changed
  // nothing else.
  EXPECT_EQ(::unlink((t.old_dir + "/stray").c_str()), 0);
  EXPECT_EQ(describe(t.old_dir), old_before);
  run = run_tool(kovmira_path(), {"--in-place", t.old_dir, kTreeV2Patch});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(describe(t.old_dir), describe(t.new_dir));
}

TEST(TreeVersion2, WrongKeptFileIsNamed) {
  Trees t;
  make_v2_trees(t);
  // Same length as "kept\n", so the size cannot give the change away.
  write_file(t.old_dir + "/keep.txt", "KEPT\n");
  const ToolRun run = run_kovmira(t.old_dir, t.out, kTreeV2Patch);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, "kovrel: " + t.old_dir +
                         "/keep.txt: not as in the tree this patch was made from\n");
  // There is no "patch" among the names here, because the stored patch lies in the test data
  // directory.
  EXPECT_EQ(dir_entries(t.dir), (std::vector<std::string>{"new", "old"}));
}

// A flipped byte anywhere (the header, the version's digit, the manifest,
// the content), a cut and an unknown version are refused with nothing
// written; those before the content by --info too, which reads no further.
TEST(TreeVersion2, DamagedPatchIsRefusedAndNothingIsWritten) {
  Trees t;
  make_v2_trees(t);
  const std::string good = read_file(kTreeV2Patch);
  kovrel::tree::TreeHeader header;
  ASSERT_TRUE(kovrel::tree::decode_header(reinterpret_cast<const std::uint8_t*>(good.data()),
                                          &header));
  // Where the content begins. Damage before this offset must be noticed by --info, while damage
  // after it lies beyond what --info reads.
  const std::size_t content = kovrel::tree::kTreeHeaderSize + header.manifest_packed;
  struct Case {
    std::string bytes;
    bool before_content;
  };
  std::vector<Case> cases;
  for (const std::size_t at : {std::size_t{3}, std::size_t{7}, std::size_t{8}, std::size_t{20},
                               std::size_t{80}, good.size() / 2, good.size() - 5}) {
    // The damaged copy is made in the vector and then changed in place, so good stays intact for
    // the next case.
    cases.push_back({good, at < content});
    cases.back().bytes[at] ^= 0x01;
  }
  cases.push_back({good, true});
  // The version stands in two places, a digit in the magic and the byte after it. Both are changed
  // so that they agree, and the refusal is due to the unknown version and not to a mismatch.
  cases.back().bytes[7] = '9';  // KOVTREE9, version 9
  cases.back().bytes[8] = 9;
  cases.push_back({good.substr(0, good.size() - 1), false});
  for (std::size_t k = 0; k < cases.size(); ++k) {
    write_file(t.patch, cases[k].bytes);
    for (const bool info : {false, true}) {
      // Left out for damage in the content, which --info does not see.
      if (info && !cases[k].before_content) continue;
      const ToolRun run = info ? run_tool(kovmira_path(), {"--info", t.patch})
                               : run_kovmira(t.old_dir, t.out, t.patch);
      EXPECT_EQ(run.exit_status, 1) << "case " << k;
      EXPECT_EQ(run.err, "kovrel: Corrupt patch\n\n") << "case " << k << (info ? " --info" : "");
    }
    // Checked after both commands: neither may create the target or leave a temporary entry.
    EXPECT_EQ(dir_entries(t.dir), (std::vector<std::string>{"new", "old", "patch"}));
  }
}

// --- All or nothing -----------------------------------------------------------

// Cancelling at every progress report in turn leaves the old tree as it
// was and nothing beside it.
TEST(TreePatch, CancelledAnywhereLeavesNothing) {
  Trees t;
  make_release_pair(t);
  ASSERT_EQ(kovrel_tree_create(t.old_dir.c_str(), t.new_dir.c_str(), t.patch.c_str(), nullptr),
            KOVREL_OK);
  const std::string old_before = describe(t.old_dir);
  // The same stepping as for the in-place test: the nth round stops at the nth report, and the
  // first round with too few reports to reach its limit succeeds and ends the loop.
  for (int stop_at = 1;; ++stop_at) {
    struct Count {
      int left;
    } count{stop_at};
    kovrel_options* options = kovrel_options_create();
    kovrel_options_set_progress(
        options,
        [](void* opaque, std::uint64_t, std::uint64_t, kovrel_stage) {
          return --static_cast<Count*>(opaque)->left <= 0 ? 1 : 0;
        },
        &count);
    const int st = kovrel_tree_apply(t.old_dir.c_str(), t.out.c_str(), t.patch.c_str(), options);
    kovrel_options_free(options);
    if (st == KOVREL_OK) break;
    ASSERT_EQ(st, KOVREL_ERROR_CANCELLED) << stop_at;
    // Also a condition for the next round, which would otherwise find its target already there.
    EXPECT_EQ(dir_entries(t.dir), (std::vector<std::string>{"new", "old", "patch"})) << stop_at;
    ASSERT_LT(stop_at, 1000);
  }
  EXPECT_EQ(describe(t.old_dir), old_before);
  EXPECT_EQ(describe(t.out), describe(t.new_dir));
}

// A full disk, shown by a file size limit that fails the writes of a child
// process with EFBIG at every size in turn: the old tree stays, nothing is
// left beside it.
TEST(TreePatch, FullDiskLeavesNothing) {
  Trees t;
  make_release_pair(t);
  ASSERT_EQ(kovrel_tree_create(t.old_dir.c_str(), t.new_dir.c_str(), t.patch.c_str(), nullptr),
            KOVREL_OK);
  const std::string old_before = describe(t.old_dir);
  // The limit applies to each file, not to the total. With 15000 most files still fit, and the
  // failure comes only at lib/main.js with its 20,000 bytes.
  for (const rlim_t limit : {rlim_t{0}, rlim_t{100}, rlim_t{5000}, rlim_t{15000}}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The limit is set in a child so that the test process keeps its own. SIGXFSZ is ignored
    // because its default action would kill the child before the write could return EFBIG.
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit rl{limit, limit};
      ::setrlimit(RLIMIT_FSIZE, &rl);
      // The child reports through its exit code, as a failed EXPECT in it would be lost with the
      // process: 0 for the expected error, otherwise 10 plus the status. It leaves with _exit,
      // which runs no destructors, so the parent's trees are not removed.
      const int st = kovrel_tree_apply(t.old_dir.c_str(), t.out.c_str(), t.patch.c_str(), nullptr);
      kovrel_error_info info{};
      kovrel_last_error(&info, sizeof info);
      ::_exit(st == KOVREL_ERROR_IO && info.sys_errno == EFBIG ? 0 : 10 + st);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << limit << " " << status;
    EXPECT_EQ(dir_entries(t.dir), (std::vector<std::string>{"new", "old", "patch"})) << limit;
  }
  EXPECT_EQ(describe(t.old_dir), old_before);
}

// A full disk for real, where a mount namespace can be had (root, or user
// namespaces): a small tmpfs holds the target, or in place the tree itself,
// and the staged tree runs out of room. The child reports what it found.
TEST(TreePatch, FullTmpfsLeavesNothing) {
  Trees t;
  make_release_pair(t);
  ASSERT_EQ(kovrel_tree_create(t.old_dir.c_str(), t.new_dir.c_str(), t.patch.c_str(), nullptr),
            KOVREL_OK);
  // Made before the fork, as the mount needs an existing directory.
  const std::string mnt = t.dir + "/mnt";
  ::mkdir(mnt.c_str(), 0755);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child gets a mount namespace of its own and makes all mounts in it private, so the small
    // tmpfs does not appear outside. It goes away with the child, which therefore need not unmount
    // it. Exit code 77 tells the parent that the machine does not allow this.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=48k") != 0) {
      ::_exit(77);
    }
    // To a new directory on the full file system.
    const std::string out = mnt + "/out";
    // The new tree's separate files come to about 65,000 bytes, more than the 49,152 that a tmpfs
    // of 48k can hold.
    int st = kovrel_tree_apply(t.old_dir.c_str(), out.c_str(), t.patch.c_str(), nullptr);
    kovrel_error_info info{};
    kovrel_last_error(&info, sizeof info);
    if (st != KOVREL_ERROR_IO || info.sys_errno != ENOSPC) ::_exit(30 + st);
    // The file system has to be empty again, so the staged files were removed even though the disk
    // was full.
    if (!dir_entries(mnt).empty()) ::_exit(11);
    // In place, the old tree on a file system with room for it and not
    // for the new files beside it.
    if (::umount(mnt.c_str()) != 0 || ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=96k") != 0) {
      ::_exit(77);
    }
    // The old files take about 53,500 bytes and fit into 96k, which is 98,304 bytes. Old and new
    // together need about 118,500 and do not.
    const std::string tree = mnt + "/tree";
    // The -a option keeps modes, symlinks and hard links, without which the copy would be refused
    // as a wrong old tree before the disk was full.
    if (std::system(("cp -a " + t.old_dir + " " + tree).c_str()) != 0) ::_exit(12);
    const std::string before = describe(tree);
    st = kovrel_tree_apply_in_place(tree.c_str(), t.patch.c_str(), nullptr);
    kovrel_last_error(&info, sizeof info);
    if (st != KOVREL_ERROR_IO || info.sys_errno != ENOSPC) ::_exit(20 + st);
    if (describe(tree) != before) ::_exit(14);
    // The tree must stand alone: a staged copy left beside it would keep the disk full.
    if (dir_entries(mnt) != std::vector<std::string>{"tree"}) ::_exit(15);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Checked first, since the exit code means something only for a child that ended normally.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// --- The commands ---------------------------------------------------------------

TEST(TreeCommands, RoundTripInfoTestAndInPlace) {
  Trees t;
  make_release_pair(t);
  ToolRun run = run_kovrel(t.old_dir, t.new_dir, t.patch);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  run = run_kovmira(t.old_dir, t.out, t.patch);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(describe(t.out), describe(t.new_dir));

  ToolLimits capture;
  capture.stdout_mode = StdoutMode::kCapture;
  run = run_tool(kovmira_path(), {"--info", t.patch}, capture);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  // Looks for single lines and not the whole output, so the release pair can grow without changing
  // this test.
  EXPECT_NE(run.out.find("renamed: moved_whole -> lib/sub/moved_whole\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("removed: lib/old_only/gone.txt\n"), std::string::npos);
  EXPECT_NE(run.out.find("added: fresh\n"), std::string::npos);
  EXPECT_NE(run.out.find("changed: lib/main.js\n"), std::string::npos);

  run = run_tool(kovmira_path(), {"--test", t.old_dir, t.patch});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  // The new tree in the old tree's place: it has to fail as a wrong tree, with a message of
  // exactly one line.
  run = run_tool(kovmira_path(), {"--test", t.new_dir, t.patch});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_NE(run.err.find(": not as in the tree this patch was made from"), std::string::npos)
      << run.err;

  run = run_tool(kovmira_path(), {"--in-place", t.old_dir, t.patch});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(describe(t.old_dir), describe(t.new_dir));
  // The patch argument is missing, so the tool has to answer with its usage text and not touch the
  // tree.
  run = run_tool(kovmira_path(), {"--in-place", t.old_dir});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.err.find("usage:"), std::string::npos);
}

TEST(TreeCommands, WrongOldFileIsNamedInOneLine) {
  Trees t;
  make_release_pair(t);
  ASSERT_EQ(run_kovrel(t.old_dir, t.new_dir, t.patch).exit_status, 0);
  // Another seed gives other text. The file must be named although the patch changes only its
  // mode, so its content is checked as well.
  write_file(t.old_dir + "/lib/util.js", text(8000, 99));
  const ToolRun run = run_kovmira(t.old_dir, t.out, t.patch);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, "kovrel: " + t.old_dir +
                         "/lib/util.js: not as in the tree this patch was made from\n");
  EXPECT_EQ(dir_entries(t.dir), (std::vector<std::string>{"new", "old", "patch"}));
}

// kovmira killed at some moment of the application: by SIGTERM, the old
// tree is as it was and nothing is left beside it (or, when the kill came
// late, the new tree is whole); by SIGKILL, the old tree is as it was and
// the target is either absent or whole. The moments vary, the outcome may
// not.
TEST(TreeCommands, KilledApplierLeavesTheOldTree) {
  Trees t;
  // Sixteen changed and sixteen added files, about 1.4 MB to write, give the kill a chance to
  // arrive in the middle. The seeds of the added files start at 100, so none of them repeats an
  // old file.
  for (int i = 0; i < 16; ++i) {
    write_file(t.old_dir + "/f" + std::to_string(i), text(60000, static_cast<unsigned>(i)));
    std::string changed = text(60000, static_cast<unsigned>(i));
    changed.insert(1000, "edit");
    write_file(t.new_dir + "/f" + std::to_string(i), changed);
    write_file(t.new_dir + "/g" + std::to_string(i), text(30000, static_cast<unsigned>(i + 100)));
  }
  ASSERT_EQ(kovrel_tree_create(t.old_dir.c_str(), t.new_dir.c_str(), t.patch.c_str(), nullptr),
            KOVREL_OK);
  const std::string old_before = describe(t.old_dir);
  const std::string wanted = describe(t.new_dir);
  for (const int sig : {SIGTERM, SIGKILL}) {
    // Short delays meant to hit different stages. No stage is assumed for any of them, so the
    // checks below hold for whichever one was hit.
    for (const int delay_ms : {1, 4, 12}) {
      SCOPED_TRACE(std::to_string(sig) + " after " + std::to_string(delay_ms) + " ms");
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // After the fork the child only replaces itself with the tool. Exit code 127 is reached
        // only when that fails, and _exit then keeps the child from going on with the test.
        const std::string program = kovmira_path();
        ::execl(program.c_str(), program.c_str(), "-q", t.old_dir.c_str(), t.out.c_str(),
                t.patch.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ::usleep(static_cast<useconds_t>(delay_ms) * 1000);
      ::kill(pid, sig);
      int status = 0;
      // Until this call the child keeps its process number even if it has already ended, so the
      // signal sent above cannot hit another process.
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_EQ(describe(t.old_dir), old_before);
      const bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      // Whatever the signal, a target that exists has to be complete; a partly filled one under
      // its final name is the failure looked for here.
      if (finished || ::access(t.out.c_str(), F_OK) == 0) {
        EXPECT_EQ(describe(t.out), wanted);
      }
      if (sig == SIGTERM && !finished) {
        // The tool has to die by the signal itself, not exit with a code, so that a calling shell
        // sees the interruption. The scratch directory must be tidy by then.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        EXPECT_EQ(dir_entries(t.dir), (std::vector<std::string>{"new", "old", "patch"}));
      }
      remove_tree(t.out);
      // SIGKILL cannot be caught, so a staged directory may stay behind after it. It is removed
      // here because the exact listing checked in later rounds would otherwise fail for an earlier
      // one.
      for (const std::string& name : dir_entries(t.dir)) {
        if (name.rfind(".out.kovrel-", 0) == 0) remove_tree(t.dir + "/" + name);
      }
    }
  }
}

}  // namespace
