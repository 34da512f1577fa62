// SPDX-License-Identifier: MIT
// How the library starts threads: one set of rules for every place that runs
// work beside the calling thread.
#pragma once

#include <csignal>
#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

namespace kovrel {

// Cores in the calling thread's CPU affinity mask (at least 1).
unsigned affinity_cores();

// Threads a call may use when `wanted` were asked for: 0 means every core of
// the affinity mask, and more than that is clamped to it, since threads
// beyond the cores only add stacks, arenas and hand-overs. At least 1.
unsigned cap_threads(unsigned wanted);

// Blocks every signal of the calling thread while it lives; a thread started
// meanwhile inherits the full mask.
struct SignalsBlocked {
  sigset_t saved;
  SignalsBlocked();
  ~SignalsBlocked();
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;
};

// True when the next start must fail as if the system had no thread to
// give. Only a test defines it (its threads fallback checks); shipped
// programs leave the weak reference unresolved.
[[gnu::weak]] bool refuse_thread_start();

// The threads started for one piece of work, joined at the latest when the
// group is destroyed.
//
// Rules of every start: the new thread blocks every signal, so that a
// signal meant for the process is handled by the caller's threads as it
// would be without this one; and a thread that cannot be had (no resources,
// no memory for its state) makes start return false, never throw. Every
// caller then goes on with the threads it has, or alone on the calling
// thread: no call fails for want of a thread. A body must not throw.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { join(); }

  // Runs body() on a new thread. False when no thread could be started;
  // body is then not run.
  template <typename Body>
  bool start(Body&& body) noexcept {
    if (refuse_thread_start != nullptr && refuse_thread_start()) return false;
    try {
      const SignalsBlocked blocked;
      threads_.emplace_back(std::forward<Body>(body));
      return true;
    } catch (...) {
      return false;
    }
  }

  // Waits for every thread started so far; the group is empty afterwards.
  void join() noexcept;

  std::size_t size() const noexcept { return threads_.size(); }
  bool empty() const noexcept { return threads_.empty(); }

 private:
  std::vector<std::thread> threads_;
};

// Runs body(k) for every k in [0, count): slices 1 and up on threads of
// their own, slice 0 on the calling thread, and the slices whose thread
// could not start on the calling thread too, after its own. Returns once
// every slice is done. body must not throw.
template <typename Body>
void run_slices(unsigned count, const Body& body) {
  ThreadGroup started;
  unsigned k = 1;
  for (; k < count; ++k) {
    if (!started.start([&body, k] { body(k); })) break;
  }
  if (count > 0) body(0);
  for (unsigned rest = k; rest < count; ++rest) body(rest);
  started.join();
}

// Runs body() on up to `threads` threads, the calling one included, and
// returns when every copy has returned. The copies share one piece of work
// (through atomics or a queue), so that fewer threads, should some not
// start, still finish all of it. body must not throw.
template <typename Body>
void run_shared(unsigned threads, const Body& body) {
  ThreadGroup started;
  for (unsigned t = 1; t < threads && started.start([&body] { body(); }); ++t) {
  }
  body();
  started.join();
}

}  // namespace kovrel
