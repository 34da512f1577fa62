// SPDX-License-Identifier: MIT
// The calling thread's record of its last failed library call, behind
// kovrel_last_error.
#pragma once

#include "kovrel.h"

namespace kovrel {

// Records a failure of the current call on the calling thread and returns
// `status`, so that an entry point can say `return record_failure(...)`.
// KOVREL_OK is returned as it is and records nothing. `operation` must be a
// static string.
int record_failure(int status, kovrel_role role = KOVREL_ROLE_NONE, int sys_errno = 0,
                   const char* operation = "", int library_code = 0);

}  // namespace kovrel
