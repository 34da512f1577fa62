# SPDX-License-Identifier: MIT
# Included from tests/CMakeLists.txt: replays every committed corpus through
# its fuzz target in the normal (and the sanitizer) build, one CTest test per
# target, so that seeds and kept findings are regression tests.
include(${CMAKE_CURRENT_LIST_DIR}/fuzz_code.cmake)
kovrel_add_fuzz_code(kovrel_fuzz_replay_code)

add_executable(fuzz_replay ${KOVREL_FUZZ_DIR}/replay_main.cpp)
target_link_libraries(fuzz_replay PRIVATE kovrel_fuzz_replay_code kovrel_warnings)

foreach(target apply format2 roundtrip offset bzip2 bzblock tree)
  add_test(NAME FuzzCorpus.${target}
           COMMAND fuzz_replay ${target} ${KOVREL_FUZZ_DIR}/corpus/${target})
  set_tests_properties(FuzzCorpus.${target} PROPERTIES
                       ENVIRONMENT "${KOVREL_TEST_ENV}" LABELS threads TIMEOUT 1200)
endforeach()
