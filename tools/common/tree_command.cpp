// SPDX-License-Identifier: MIT
// The tree forms of kovrel and kovmira around the library's tree calls. A
// hang-up, an interrupt or a termination during a tree call is turned into
// a cancellation through the progress callback, so that the library removes
// what it built before the tool dies of the signal: the all-or-nothing rule
// then holds for the signals a user sends too.
#include "tree_command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "diagnostics.h"
#include "file_io.h"
#include "kovrel.h"
#include "progress_line.h"

using kovrel::write_fully;

namespace {

// Zero until a signal arrives, then its number. The handler only stores it; tree_progress sees it
// at the library's next report and cancels the call, and fatal_tree_failure then ends the tool by
// that same signal. The type is one that a handler may write while ordinary code reads it.
volatile sig_atomic_t caught_signal = 0;

// Does nothing but the store, since little else is allowed in a handler. If two signals arrive,
// the later number wins.
void note_signal(int sig) { caught_signal = sig; }

// The length must stay equal to that of saved and to the bound of both loops in SignalsToCancel.
constexpr int kCancelSignals[] = {SIGHUP, SIGINT, SIGTERM};

// Catches the signals whose default ends the process (those the caller
// ignores stay ignored) for the life of the object.
struct SignalsToCancel {
  // Entry i holds the earlier disposition of kCancelSignals[i].
  struct sigaction saved[3] {};
  SignalsToCancel() {
    for (int i = 0; i < 3; ++i) {
      struct sigaction action {};
      action.sa_handler = note_signal;
      sigemptyset(&action.sa_mask);
      // Only queries, changing nothing yet, so that the next line can decide. Under nohup, for
      // example, SIGHUP is found ignored and stays so.
      sigaction(kCancelSignals[i], nullptr, &saved[i]);
      if (saved[i].sa_handler == SIG_DFL) sigaction(kCancelSignals[i], &action, nullptr);
    }
  }
  // Restores all three, which changes nothing for a signal that was left alone.
  ~SignalsToCancel() {
    for (int i = 0; i < 3; ++i) sigaction(kCancelSignals[i], &saved[i], nullptr);
  }
  SignalsToCancel(const SignalsToCancel&) = delete;
  SignalsToCancel& operator=(const SignalsToCancel&) = delete;
};

struct TreeProgress {
  ProgressLine* line = nullptr;  // null: quiet
};

// Checks the signal before the line, so a quiet run can be cancelled too. Returning 1 asks the
// library to cancel; progress_line_report itself always returns 0.
int tree_progress(void* opaque, std::uint64_t done, std::uint64_t total, kovrel_stage stage) {
  if (caught_signal != 0) return 1;
  auto* p = static_cast<TreeProgress*>(opaque);
  return p->line != nullptr ? progress_line_report(p->line, done, total, stage) : 0;
}

// Ends the tool as the caught signal would have, once the call has cleaned up.
[[noreturn]] void die_of_signal() {
  progress_line_erase_current();
  const int sig = caught_signal;
  // note_signal may still be installed here, because the failure path runs before SignalsToCancel
  // is destroyed. Without the default action, raise would only record the signal again.
  signal(sig, SIG_DFL);
  raise(sig);
  // Reached only if raise did not end the process, for example because the signal is blocked. The
  // status follows the shell's convention: 130 for SIGINT, which is 2.
  _exit(128 + sig);
}

// An empty path stands for the root itself; otherwise root "old" and path "a/b" give "old/a/b".
std::string entry_path(const char* root, const std::string& path) {
  return path.empty() ? std::string(root) : std::string(root) + "/" + path;
}

// The one line of a failed tree call. `old_root` and `new_root` are the
// trees as the user named them (new_root null when none is written).
[[noreturn]] void fatal_tree_failure(int status, const char* old_root, const char* new_root,
                                     const char* patch_path) {
  // Both conditions are needed: a call that failed for another reason keeps its own message even
  // if a signal came in meanwhile.
  if (status == KOVREL_ERROR_CANCELLED && caught_signal != 0) die_of_signal();
  kovrel_error_info info{};
  kovrel_last_error(&info, sizeof info);
  char buf[8192];
  kovrel_tree_failed_path(buf, sizeof buf);
  const std::string path = buf;
  // The role tells which tree the failed path belongs to. Without a new tree, as in a test run, a
  // failure on the new side is put under the patch's name.
  const char* root = info.role == KOVREL_ROLE_OLD                         ? old_root
                     : info.role == KOVREL_ROLE_NEW && new_root != nullptr ? new_root
                                                                           : patch_path;
  const std::string shown = info.role == KOVREL_ROLE_PATCH ? patch_path : entry_path(root, path);
  // No case needs a break, since fatal and fatal_errno do not return.
  switch (status) {
    case KOVREL_ERROR_WRONG_OLD_FILE:
      if (path.empty()) fatal("%s: not the tree this patch was made from", old_root);
      fatal("%s: not as in the tree this patch was made from", shown.c_str());
    case KOVREL_ERROR_CORRUPT_PATCH:
      if (info.role == KOVREL_ROLE_NEW && !path.empty()) {
        fatal("Corrupt patch (%s does not match its digest)", path.c_str());
      }
      fatal("Corrupt patch\n");
    case KOVREL_ERROR_IO:
    case KOVREL_ERROR_READ:
      // errno may have changed since the failing call, so it is set again from the library's
      // record, with EIO where none was kept.
      errno = info.sys_errno != 0 ? info.sys_errno : EIO;
      fatal_errno("%s", shown.c_str());
    case KOVREL_ERROR_UNSUPPORTED:
      if (!path.empty()) fatal("%s: not a regular file, directory or symbolic link", shown.c_str());
      fatal("%s", kovrel_status_name(status));
    case KOVREL_ERROR_NO_MEMORY:
      errno = ENOMEM;
      fatal_errno();
    case KOVREL_ERROR_INVALID_ARGUMENT:
      if (info.role == KOVREL_ROLE_PATCH) fatal("%s: is within a tree it would describe", patch_path);
      fatal("%s: %s", patch_path, kovrel_status_name(status));
    default:
      fatal("%s: %s", patch_path, kovrel_status_name(status));
  }
}

// The library's options hold pointers to the two progress members, so the object must stay in
// place until the tree call returns. Members are destroyed in reverse order, so owner releases the
// options before the state they point to goes away.
struct TreeOptions {
  ProgressLine progress;
  TreeProgress tree_progress_state;
  OptionsOwner owner;
};

void set_tree_options(const CommandLine& line, TreeOptions* t) {
  t->owner = command_options(line, &t->progress);
  t->tree_progress_state.line = line.quiet ? nullptr : &t->progress;
  // Installed for quiet runs as well, with a null line, because this callback is the only way a
  // caught signal reaches the library.
  kovrel_options_set_progress(t->owner.get(), tree_progress, &t->tree_progress_state);
}

}  // namespace

// stat follows links, so a symbolic link to a directory counts as one. A path that cannot be
// examined gives false, as does "-", which names standard input.
bool is_directory(const char* path) {
  struct stat st {};
  return std::strcmp(path, "-") != 0 && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_tree_patch(const char* path) {
  // Any result other than 1 counts as no, so an error here is not reported.
  return std::strcmp(path, "-") != 0 && kovrel_is_tree_patch(path) == 1;
}

int run_tree_create(const CommandLine& line) {
  TreeOptions t;
  set_tree_options(line, &t);
  kovrel_options* options = t.owner.get();
  if (line.best) kovrel_options_set_effort(options, KOVREL_EFFORT_BEST);
  kovrel_options_set_memory_limit(options, line.memory);
  // Declared after t, so the old dispositions return before the options are released.
  const SignalsToCancel signals;
  const int st = kovrel_tree_create(line.paths[0], line.paths[1], line.paths[2], options);
  // Must come before the failure report, so that the message does not land on a drawn progress
  // line.
  progress_line_stop(&t.progress);
  if (st != KOVREL_OK) fatal_tree_failure(st, line.paths[0], line.paths[1], line.paths[2]);
  return 0;
}

int run_tree_apply(const CommandLine& line) {
  TreeOptions t;
  set_tree_options(line, &t);
  const SignalsToCancel signals;
  int st = KOVREL_OK;
  const char* old_root = line.paths[0];
  const char* new_root = nullptr;
  const char* patch_path = nullptr;
  // The patch is the second path when no separate output tree is named (test and in place), and
  // the third otherwise.
  switch (line.mode) {
    case CommandMode::kTest:
      patch_path = line.paths[1];
      st = kovrel_tree_test(old_root, patch_path, t.owner.get());
      break;
    case CommandMode::kInPlace:
      patch_path = line.paths[1];
      // The tree is both input and output here, so a failure on the new side is reported under the
      // same root.
      new_root = old_root;
      st = kovrel_tree_apply_in_place(old_root, patch_path, t.owner.get());
      break;
    default:
      new_root = line.paths[1];
      patch_path = line.paths[2];
      st = kovrel_tree_apply(old_root, new_root, patch_path, t.owner.get());
      break;
  }
  progress_line_stop(&t.progress);
  if (st != KOVREL_OK) fatal_tree_failure(st, old_root, new_root, patch_path);
  return 0;
}

namespace {

struct InfoText {
  std::string text;
  // Indexed by the change value itself, 1 to 5; slot 0 stays unused.
  std::size_t counts[6] = {};
};

int add_info_line(void* opaque, const kovrel_tree_entry* e) {
  auto* info = static_cast<InfoText*>(opaque);
  // The range check keeps an unexpected change value from writing outside counts.
  if (e->change >= 1 && e->change <= 5) ++info->counts[e->change];
  const char* kind = e->kind == KOVREL_TREE_DIRECTORY ? "/"
                     : e->kind == KOVREL_TREE_SYMLINK ? " (symlink)"
                     : e->kind == KOVREL_TREE_HARD_LINK ? " (hard link)"
                                                        : "";
  switch (e->change) {
    case KOVREL_TREE_ADDED: info->text += "added: "; break;
    case KOVREL_TREE_REMOVED: info->text += "removed: "; break;
    case KOVREL_TREE_RENAMED:
      info->text += e->changed ? "renamed, changed: " : "renamed: ";
      // Only the old name and the arrow are added here; the shared line below appends the new one,
      // giving "renamed: a -> b".
      info->text += std::string(e->old_path) + " -> ";
      break;
    case KOVREL_TREE_CHANGED: info->text += "changed: "; break;
    default: return 0;  // unchanged paths are counted, not listed
  }
  info->text += std::string(e->path) + kind + "\n";
  return 0;
}

}  // namespace

int run_tree_info(const char* patch_path) {
  // The whole listing is gathered first and written in one go at the end, so a patch that fails
  // partway prints no partial list.
  InfoText info;
  const int st = kovrel_tree_list(patch_path, add_info_line, &info);
  if (st != KOVREL_OK) fatal_tree_failure(st, "", nullptr, patch_path);
  info.text += "summary: " + std::to_string(info.counts[KOVREL_TREE_ADDED]) + " added, " +
               std::to_string(info.counts[KOVREL_TREE_REMOVED]) + " removed, " +
               std::to_string(info.counts[KOVREL_TREE_RENAMED]) + " renamed, " +
               std::to_string(info.counts[KOVREL_TREE_CHANGED]) + " changed, " +
               std::to_string(info.counts[KOVREL_TREE_UNCHANGED]) + " unchanged\n";
  // The result is checked so that a full disk or a closed pipe ends the tool with an error instead
  // of passing for a complete listing.
  if (!write_fully(STDOUT_FILENO, reinterpret_cast<const std::uint8_t*>(info.text.data()),
                   info.text.size())) {
    fatal_errno("stdout");
  }
  return 0;
}
