/*
 * kovrel_divsufsort.h: the engine's entry to its copy of libdivsufsort's
 * suffix sort (see README.kovrel). MIT licence, as the rest of this
 * directory (COPYING).
 */

#ifndef KOVREL_DIVSUFSORT_H
#define KOVREL_DIVSUFSORT_H 1

#include <stdint.h>

#include <atomic>

namespace kovrel {
namespace divsufsort_internal {

/* The threads a sort may start, lent by its caller (the sort includes none
   of the caller's headers): start() runs run(arg) on a new thread and
   returns 0 with *handle set, or nonzero when no thread can be had (run is
   then never called); join() waits for that thread and releases its
   handle. Without a starter the sort runs on the calling thread alone. */
struct thread_starter {
  int (*start)(void *context, void (*run)(void *), void *arg, void **handle) = nullptr;
  void (*join)(void *context, void *handle) = nullptr;
  void *context = nullptr;
};

/* Asks a running sort to stop and tells the caller how far it got. The
   threads the sort starts only read `stop`; poll() is called on the calling
   thread alone, at points where the sort can give up cheaply: between
   buckets, between blocks of a bucket, between groups, and about every
   million elements of the linear passes. */
struct sort_control {
  std::atomic<bool> stop{false};
  /* Called with the work done so far, from 0 to the input's length;
     returns nonzero to stop. May be null. */
  int (*poll)(void *context, int64_t done) = nullptr;
  void *context = nullptr;
  /* The threads beyond the calling one. */
  thread_starter threads;
};

/* Sorts the n suffixes of T[0..n) into SA[0..n) exactly as libdivsufsort's
   divsufsort() does, on up to `threads` threads (the calling one included)
   (the count of types, the sort of the type B* suffixes, their ranks and
   the doubling of them, their placing and the induced passes; trsort stays
   on one),
   in no memory beyond SA but 257 KiB of buckets and, on more than one
   thread, 2 MiB for the induced passes and about 300 KiB per thread. `ctl` may be null. Returns 0; -1 for bad
   arguments; -2 when memory for the buckets cannot be had; -3 when stopped
   through ctl (SA then holds anything). The threads beyond the calling one
   come from ctl->threads: without ctl, or without a starter, the sort runs
   on the calling thread. */
int32_t
divsufsort(const uint8_t *T, int32_t *SA, int32_t n, unsigned threads, sort_control *ctl);

} /* namespace divsufsort_internal */
} /* namespace kovrel */

#endif /* KOVREL_DIVSUFSORT_H */
