// SPDX-License-Identifier: MIT
// One record per thread, so that concurrent calls never see each other's
// failures and no lock is needed.
#include "error_record.h"

#include <cstring>

namespace kovrel {

namespace {

thread_local kovrel_error_info last_error{KOVREL_OK, KOVREL_ROLE_NONE, 0, 0, ""};

}  // namespace

int record_failure(int status, kovrel_role role, int sys_errno, const char* operation,
                   int library_code) {
  if (status == KOVREL_OK) return status;
  last_error = kovrel_error_info{status, role, sys_errno, library_code,
                                 operation != nullptr ? operation : ""};
  return status;
}
}  // namespace kovrel

using namespace kovrel;

extern "C" {

int kovrel_last_error(kovrel_error_info* info, size_t info_size) {
  if (info == nullptr) return KOVREL_ERROR_INVALID_ARGUMENT;
  std::memcpy(info, &last_error, info_size < sizeof last_error ? info_size : sizeof last_error);
  return KOVREL_OK;
}

}  // extern "C"
