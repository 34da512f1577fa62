// SPDX-License-Identifier: MIT
// The memory limits of the process, read from the kernel's files. Every
// figure errs towards room: an unreadable file is no limit, the page cache
// counts as free (the kernel gives it up on demand) and so does free swap,
// so that a run the machine would carry is never refused.
#include "memory_limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

constexpr std::uint64_t kNoLimit = UINT64_MAX;
// cgroup v1 shows "no limit" as the largest page-aligned signed value.
constexpr std::uint64_t kV1Unlimited = std::uint64_t{1} << 62;

std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  return a > kNoLimit - b ? kNoLimit : a + b;
}

std::uint64_t subtract(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

bool read_text(const std::string& path, std::string* text) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  *text = all.str();
  return true;
}

// The number a file holds ("max" and unreadable files: none).
bool read_number(const std::string& path, std::uint64_t* value) {
  std::string text;
  if (!read_text(path, &text)) return false;
  std::istringstream in(text);
  return static_cast<bool>(in >> *value);
}

// The value of "KEY VALUE" (memory.stat) or "KEY: VALUE kB" (/proc files)
// lines; 0 when absent. `scale` turns the file's unit into bytes.
std::uint64_t field(const std::string& text, const std::string& key, std::uint64_t scale) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) != 0 || line.size() == key.size()) continue;
    const char next = line[key.size()];
    if (next != ' ' && next != ':' && next != '\t') continue;
    std::istringstream rest(line.substr(key.size() + 1));
    std::uint64_t value = 0;
    if (rest >> value) return value > kNoLimit / scale ? kNoLimit : value * scale;
  }
  return 0;
}

struct CgroupFiles {
  const char* limit;
  const char* usage;
  const char* active_file;
  const char* inactive_file;
};

// Room under one cgroup directory's limit: the limit less the usage, plus
// its page cache; kNoLimit without a limit.
std::uint64_t cgroup_room(const std::string& dir, const CgroupFiles& files) {
  std::uint64_t limit = 0;
  std::uint64_t usage = 0;
  if (!read_number(dir + "/" + files.limit, &limit) || limit >= kV1Unlimited) return kNoLimit;
  if (!read_number(dir + "/" + files.usage, &usage)) return kNoLimit;
  std::string stat;
  std::uint64_t cache = 0;
  if (read_text(dir + "/memory.stat", &stat)) {
    cache = add(field(stat, files.active_file, 1), field(stat, files.inactive_file, 1));
  }
  return add(subtract(limit, usage), std::min(cache, usage));
}

// The least room over `dir` and its ancestors up to `top`: a limit may be
// set on any of them.
std::uint64_t hierarchy_room(const std::string& top, std::string dir,
                             std::uint64_t (*room_of)(const std::string&)) {
  std::uint64_t room = kNoLimit;
  while (dir.size() >= top.size()) {
    room = std::min(room, room_of(dir));
    if (dir.size() == top.size()) break;
    dir.erase(dir.find_last_of('/'));
  }
  return room;
}

std::uint64_t v2_room(const std::string& dir) {
  std::uint64_t room = cgroup_room(dir, {"memory.max", "memory.current", "active_file",
                                         "inactive_file"});
  // Memory beyond memory.max goes to swap while the cgroup's swap allows.
  std::uint64_t swap_max = 0;
  std::uint64_t swap_now = 0;
  if (room != kNoLimit && read_number(dir + "/memory.swap.max", &swap_max) &&
      read_number(dir + "/memory.swap.current", &swap_now)) {
    room = add(room, subtract(swap_max, swap_now));
  }
  return room;
}

std::uint64_t v1_room(const std::string& dir) {
  // With swap accounting, memory and swap together have their own limit.
  const std::uint64_t with_swap =
      cgroup_room(dir, {"memory.memsw.limit_in_bytes", "memory.memsw.usage_in_bytes",
                        "total_active_file", "total_inactive_file"});
  const std::uint64_t memory =
      cgroup_room(dir, {"memory.limit_in_bytes", "memory.usage_in_bytes",
                        "total_active_file", "total_inactive_file"});
  return with_swap != kNoLimit ? std::max(with_swap, memory) : memory;
}

// "0::/user.slice/..." (v2) or "4:memory:/..." (v1, possibly with other
// controllers in the same field).
std::uint64_t read_cgroup_room(const std::string& root) {
  std::string text;
  if (!read_text(root + "/proc/self/cgroup", &text)) return kNoLimit;
  std::istringstream in(text);
  std::string line;
  std::uint64_t room = kNoLimit;
  while (std::getline(in, line)) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (path == "/") path.clear();
    if (controllers.empty()) {
      const std::string top = root + "/sys/fs/cgroup";
      room = std::min(room, hierarchy_room(top, top + path, v2_room));
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      const std::string top = root + "/sys/fs/cgroup/memory";
      room = std::min(room, hierarchy_room(top, top + path, v1_room));
    }
  }
  return room;
}

}  // namespace

MemoryRoom read_memory_room(const std::string& root) {
  MemoryRoom room;
  struct rlimit as {};
  if (root.empty() && getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    room.address_space = as.rlim_cur;
  }
  room.cgroup = read_cgroup_room(root);
  std::string meminfo;
  if (read_text(root + "/proc/meminfo", &meminfo) &&
      meminfo.find("MemAvailable:") != std::string::npos) {
    room.system = add(field(meminfo, "MemAvailable", 1024), field(meminfo, "SwapFree", 1024));
  }
  std::string status;
  if (read_text(root + "/proc/self/status", &status)) {
    room.resident_now = field(status, "VmRSS", 1024);
  }
  return room;
}

MemoryShortfall find_memory_shortfall(std::uint64_t resident_need,
                                      std::uint64_t address_space_need, const MemoryRoom& room) {
  MemoryShortfall out;
  if (address_space_need > room.address_space) {
    out = {true, address_space_need, room.address_space, "address-space limit", true};
    return out;
  }
  // The process holds part of its need already; the rooms count it as taken.
  const std::uint64_t held = std::min(resident_need, room.resident_now);
  const struct {
    std::uint64_t room;
    const char* name;
  } resident_limits[] = {{room.cgroup, "memory limit of the cgroup"},
                         {room.system, "free memory and swap"}};
  for (const auto& limit : resident_limits) {
    if (limit.room != kNoLimit && resident_need - held > limit.room) {
      out = {true, resident_need, add(limit.room, held), limit.name, false};
      return out;
    }
  }
  return out;
}

std::string format_memory_size(std::uint64_t bytes, bool up) {
  constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
  const bool gib = bytes >= (std::uint64_t{1} << 30);
  const double tenths = static_cast<double>(bytes) / (gib ? kGiB : 1024.0 * 1024.0) * 10.0;
  const double shown = (up ? std::ceil(tenths) : std::floor(tenths)) / 10.0;
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %s", shown, gib ? "GiB" : "MiB");
  return text;
}
