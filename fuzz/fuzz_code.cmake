# SPDX-License-Identifier: MIT
# kovrel_add_fuzz_code(NAME): a static library with the fuzz targets and the
# test helpers they share (pair generator, patch builder, bzip2 helper, patch
# model), on top of the engine targets: the targets call the library's
# interface (include/kovrel.h) and, for the codecs, the engines' modules.
# Used by the libFuzzer build (fuzz/CMakeLists.txt), whose engine targets
# carry its instrumentation, and by the corpus replay of the normal build.
set(KOVREL_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})

function(kovrel_add_fuzz_code name)
  get_filename_component(root ${KOVREL_FUZZ_DIR}/.. ABSOLUTE)
  add_library(${name} STATIC
    ${KOVREL_FUZZ_DIR}/apply_target.cpp
    ${KOVREL_FUZZ_DIR}/format2_target.cpp
    ${KOVREL_FUZZ_DIR}/roundtrip_target.cpp
    ${KOVREL_FUZZ_DIR}/offset_target.cpp
    ${KOVREL_FUZZ_DIR}/bzip2_blocks_target.cpp
    ${KOVREL_FUZZ_DIR}/bzip2_block_decoder_target.cpp
    ${KOVREL_FUZZ_DIR}/tree_manifest_target.cpp
    ${KOVREL_FUZZ_DIR}/fuzz_checks.cpp
    ${root}/tests/support/pair_generator.cpp
    ${root}/tests/support/patch_builder.cpp
    ${root}/tests/support/bzip2_streams.cpp
    ${root}/tests/support/bzip2_block_tools.cpp
    ${root}/tests/support/patch_model.cpp)
  target_include_directories(${name} PUBLIC ${root}/tests/support ${KOVREL_FUZZ_DIR})
  target_link_libraries(${name} PUBLIC kovrel_engine BZip2::BZip2 PRIVATE kovrel_warnings)
endfunction()
