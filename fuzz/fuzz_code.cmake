# kovrel_add_fuzz_code(NAME): a static library with the fuzz targets and a
# second copy of the tools' sources (the engines and the commands) compiled
# with KOVREL_FATAL_THROWS, so that a refusal throws FatalExit instead of
# ending the process. Used by the libFuzzer build (fuzz/CMakeLists.txt) and by
# the corpus replay of the normal build.
set(KOVREL_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
find_package(Threads REQUIRED)

function(kovrel_add_fuzz_code name)
  get_filename_component(root ${KOVREL_FUZZ_DIR}/.. ABSOLUTE)
  set(sources)
  set(libs kovrel_format kovrel_tool_support kovrel_creator_engine kovrel_creator_command
           kovrel_applier_engine kovrel_applier_command)
  set(includes ${root}/include ${root}/tests/support ${KOVREL_FUZZ_DIR})
  foreach(lib ${libs})
    get_target_property(lib_sources ${lib} SOURCES)
    get_target_property(lib_dir ${lib} SOURCE_DIR)
    list(APPEND includes ${lib_dir})
    foreach(source ${lib_sources})
      if(NOT IS_ABSOLUTE ${source})
        set(source ${lib_dir}/${source})
      endif()
      list(APPEND sources ${source})
    endforeach()
  endforeach()
  add_library(${name} STATIC ${sources}
    ${KOVREL_FUZZ_DIR}/apply_target.cpp
    ${KOVREL_FUZZ_DIR}/roundtrip_target.cpp
    ${KOVREL_FUZZ_DIR}/offset_target.cpp
    ${KOVREL_FUZZ_DIR}/bzip2_blocks_target.cpp
    ${KOVREL_FUZZ_DIR}/fuzz_workdir.cpp
    ${KOVREL_FUZZ_DIR}/bzip2_streams.cpp
    ${root}/tests/support/pair_generator.cpp
    ${root}/tests/support/patch_builder.cpp)
  target_compile_definitions(${name} PUBLIC KOVREL_FATAL_THROWS)
  target_include_directories(${name} PUBLIC ${includes})
  target_link_libraries(${name} PUBLIC BZip2::BZip2 Divsufsort::Divsufsort Threads::Threads
                      PRIVATE kovrel_warnings)
endfunction()
