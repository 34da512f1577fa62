// SPDX-License-Identifier: MIT
// How much memory the process can still get, from the limits the system
// sets it (address space, cgroup, the machine's free memory), so that a run
// that cannot fit is refused before its long work rather than after.
#pragma once

#include <cstdint>
#include <string>

// What the process may still take, in bytes; UINT64_MAX where nothing
// limits it (or the limit cannot be read: an unknown limit never refuses).
struct MemoryRoom {
  // RLIMIT_AS (soft): the whole address space, what is mapped now included.
  std::uint64_t address_space = UINT64_MAX;
  // The least, over the process's cgroup and its ancestors, of the limit
  // less what is charged to it, page cache and free swap counted as room.
  std::uint64_t cgroup = UINT64_MAX;
  // MemAvailable + SwapFree of /proc/meminfo.
  std::uint64_t system = UINT64_MAX;
  // The process's resident size now (VmRSS): memory it already holds, which
  // the limits above have already counted.
  std::uint64_t resident_now = 0;
};

// Reads the limits of the calling process. `root` is where the files are
// read from ("" for the system itself: /proc, /sys/fs/cgroup); a test gives
// a directory that mirrors them, and then RLIMIT_AS is not read.
MemoryRoom read_memory_room(const std::string& root = "");

// A refusal: the need, what is there against it, and which limit.
struct MemoryShortfall {
  bool refused = false;
  std::uint64_t need = 0;       // the estimate compared
  std::uint64_t available = 0;  // the limit, as a total for the whole process
  const char* limit = "";       // "address-space limit", ...
  bool address_space = false;   // the limit is RLIMIT_AS
};

// Compares a creation's estimate (resident and address space, both totals
// for the process) with `room`: the address space against RLIMIT_AS, the
// resident size against the cgroup's room and against MemAvailable +
// SwapFree (each plus what the process holds already). The first limit
// exceeded, in that order, or no refusal.
MemoryShortfall find_memory_shortfall(std::uint64_t resident_need,
                                      std::uint64_t address_space_need, const MemoryRoom& room);

// "23.4 GiB", "812.5 MiB": one decimal, rounded up (`up`) or down, so that a
// need is never shown below its figure nor a room above its own.
std::string format_memory_size(std::uint64_t bytes, bool up);
