# SPDX-License-Identifier: MIT
# Reads the version from include/kovrel.h, its one source of truth, before
# project() so that project(VERSION), the shared library's VERSION and the
# package files all agree with what kovrel_version_string() returns.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../include/kovrel.h kovrel_version_lines
     REGEX "^#define KOVREL_VERSION_(MAJOR|MINOR|PATCH|STRING) ")
foreach(part MAJOR MINOR PATCH STRING)
  set(KOVREL_VERSION_${part} "")
  foreach(line ${kovrel_version_lines})
    if(line MATCHES "^#define KOVREL_VERSION_${part} +\"?([0-9.]+)\"?$")
      set(KOVREL_VERSION_${part} ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(KOVREL_VERSION_${part} STREQUAL "")
    message(FATAL_ERROR "include/kovrel.h: no KOVREL_VERSION_${part}")
  endif()
endforeach()
set(KOVREL_VERSION
    ${KOVREL_VERSION_MAJOR}.${KOVREL_VERSION_MINOR}.${KOVREL_VERSION_PATCH})
if(NOT KOVREL_VERSION STREQUAL KOVREL_VERSION_STRING)
  message(FATAL_ERROR "include/kovrel.h: KOVREL_VERSION_STRING \"${KOVREL_VERSION_STRING}\" "
                      "does not match the numbers ${KOVREL_VERSION}")
endif()
