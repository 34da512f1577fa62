// SPDX-License-Identifier: MIT
// The benches' shared argument: a comma-separated list of counts
// ("--threads=1,2,15"), parsed the same way by every bench that takes one.
#pragma once

#include <string>
#include <vector>

// Appends the counts of LIST ("A,B,...") to COUNTS; std::stoul's exceptions
// end a bench run with a bad argument, which is all a bench needs.
inline void append_count_list(const std::string& list, std::vector<unsigned>& counts) {
  for (std::size_t at = 0; at < list.size();) {
    std::size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    counts.push_back(static_cast<unsigned>(std::stoul(list.substr(at, end - at))));
    at = end + 1;
  }
}
