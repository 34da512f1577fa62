// SPDX-License-Identifier: MIT
// The thread cap and the signal mask of the library's threads.
#include "thread_start.h"

#include <pthread.h>
#include <sched.h>

namespace kovrel {

unsigned affinity_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1u;
}

unsigned cap_threads(unsigned wanted) {
  const unsigned cores = affinity_cores();
  return wanted == 0 || wanted > cores ? cores : wanted;
}

SignalsBlocked::SignalsBlocked() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
}

SignalsBlocked::~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }

void ThreadGroup::join() noexcept {
  for (std::thread& t : threads_) {
    // join fails only for a thread that is not joinable or is this one,
    // neither of which the group holds.
    try {
      if (t.joinable()) t.join();
    } catch (...) {
    }
  }
  threads_.clear();
}

}  // namespace kovrel
