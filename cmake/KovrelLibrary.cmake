# SPDX-License-Identifier: MIT
# The engine as libraries. Its parts are object libraries, compiled once
# (position independent, hidden visibility, KOVREL_API exported) and put
# together four ways:
#   kovrel_static        libkovrel.a              everything
#   kovrel_shared        libkovrel.so.0           everything, kovrel_* exported only
#   kovrel_apply_static  libkovrel-apply.a        the applier half alone
#   kovrel_apply_shared  libkovrel-apply.so.0     the applier half alone
# The apply-only libraries have the same header; their kovrel_create* return
# KOVREL_ERROR_UNSUPPORTED. With KOVREL_APPLY_ONLY only those two exist.
#
# The commands link kovrel_client: the static library with kovrel.h alone.
# Tests, benchmarks and fuzz targets link kovrel_engine: the static library
# plus the engine's internal include directories. Neither links an object
# library itself (that would link its objects a second time).
#
# An external library that an engine part links needs one
# kovrel_dependency() line below, saying how the installed library's users
# find it; the CMake package, kovrel.pc and the -dev package's Depends are
# made from those lines and from the targets' own links.

# Debian's multiarch library directory under every prefix, not only /usr:
# /usr/local/lib/<triplet> is on its loader's and pkg-config's paths too, and
# the packages are made from the same build.
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE
   AND EXISTS /etc/debian_version AND NOT CMAKE_CROSSCOMPILING)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH
      "Object code libraries (lib/${CMAKE_LIBRARY_ARCHITECTURE} on Debian)")
endif()
include(GNUInstallDirs)

# kovrel_dependency(TARGET [FIND args...] [LINK name] [PC_REQUIRES module]
#                   [PC_LIBS flags...] [DEB package]):
#   FIND         find_dependency() arguments in the CMake package
#   LINK         what the exported static target links instead of TARGET
#   PC_REQUIRES  pkg-config module for Requires.private
#   PC_LIBS      flags for Libs.private
#   DEB          the Debian -dev package, when the owner of TARGET's library
#                file (dpkg-query -S) is not the right one
function(kovrel_dependency target)
  cmake_parse_arguments(ARG "" "LINK;PC_REQUIRES;DEB" "FIND;PC_LIBS" ${ARGN})
  foreach(key FIND LINK PC_REQUIRES PC_LIBS DEB)
    set_property(GLOBAL PROPERTY KOVREL_DEPENDENCY_${key}_${target} "${ARG_${key}}")
  endforeach()
  set_property(GLOBAL PROPERTY KOVREL_DEPENDENCY_KNOWN_${target} TRUE)
endfunction()

kovrel_dependency(BZip2::BZip2 FIND BZip2 PC_LIBS -lbz2)
kovrel_dependency(Threads::Threads FIND Threads PC_LIBS -pthread)
kovrel_dependency(Divsufsort::Divsufsort LINK divsufsort PC_LIBS -ldivsufsort)
kovrel_dependency(OpenSSL::Crypto FIND OpenSSL COMPONENTS Crypto PC_REQUIRES libcrypto PC_LIBS -lcrypto)
kovrel_dependency(LibLZMA::LibLZMA FIND LibLZMA PC_REQUIRES liblzma PC_LIBS -llzma)

# The Debian package that owns `file`, or nothing.
function(kovrel_debian_owner file out)
  set(owner "")
  find_program(KOVREL_DPKG_QUERY dpkg-query)
  if(KOVREL_DPKG_QUERY AND file)
    get_filename_component(real ${file} REALPATH)
    foreach(candidate ${file} ${real})
      execute_process(COMMAND ${KOVREL_DPKG_QUERY} -S ${candidate}
                      OUTPUT_VARIABLE found RESULT_VARIABLE failed ERROR_QUIET)
      if(NOT failed AND found MATCHES "^([^:, ]+)")
        set(owner ${CMAKE_MATCH_1})
        break()
      endif()
    endforeach()
  endif()
  set(${out} ${owner} PARENT_SCOPE)
endfunction()

# The library file behind an imported target, for kovrel_debian_owner.
function(kovrel_imported_file target out)
  set(file "")
  if(TARGET ${target})
    foreach(property IMPORTED_LOCATION IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_NOCONFIG)
      get_target_property(location ${target} ${property})
      if(location)
        set(file ${location})
        break()
      endif()
    endforeach()
  endif()
  set(${out} ${file} PARENT_SCOPE)
endfunction()

# The C++ runtime: a C program linking a static library needs it, and its
# -dev package is what the -dev packages of the static libraries need.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
                OUTPUT_VARIABLE kovrel_libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
kovrel_debian_owner("${kovrel_libstdcxx}" KOVREL_CXX_RUNTIME_DEB)

# kovrel_engine_library(NAME OUTPUT OBJECTS...): NAME_static and NAME_shared
# from the object libraries OBJECTS; what users need besides them goes to
# the global properties KOVREL_<NAME>_{CONFIG_DEPS,PC_REQUIRES,PC_LIBS,DEB_DEPS}
# for the package files.
function(kovrel_engine_library name output)
  set(objects ${ARGN})
  set(sources)
  set(deps)
  foreach(object ${objects})
    set_target_properties(${object} PROPERTIES
      POSITION_INDEPENDENT_CODE ON
      CXX_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON)
    target_compile_definitions(${object} PRIVATE KOVREL_BUILDING_SHARED)
    list(APPEND sources $<TARGET_OBJECTS:${object}>)
    get_target_property(libs ${object} LINK_LIBRARIES)
    foreach(lib ${libs})
      if(lib MATCHES "^\\$<" OR lib STREQUAL "kovrel_warnings" OR lib IN_LIST objects)
        continue()
      endif()
      list(APPEND deps ${lib})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES deps)

  set(static_links)
  set(config_deps "")
  set(pc_requires)
  set(pc_libs)
  set(deb_deps)
  foreach(dep ${deps})
    get_property(known GLOBAL PROPERTY KOVREL_DEPENDENCY_KNOWN_${dep})
    if(NOT known)
      message(FATAL_ERROR "libkovrel links ${dep}: add a kovrel_dependency(${dep} ...) line "
                          "to cmake/KovrelLibrary.cmake")
    endif()
    foreach(key FIND LINK PC_REQUIRES PC_LIBS DEB)
      get_property(${key} GLOBAL PROPERTY KOVREL_DEPENDENCY_${key}_${dep})
    endforeach()
    if(LINK)
      list(APPEND static_links ${LINK})
    else()
      list(APPEND static_links ${dep})
    endif()
    if(FIND)
      list(JOIN FIND " " find_args)
      string(APPEND config_deps "find_dependency(${find_args})\n")
    endif()
    list(APPEND pc_requires ${PC_REQUIRES})
    list(APPEND pc_libs ${PC_LIBS})
    if(NOT DEB)
      kovrel_imported_file(${dep} file)
      kovrel_debian_owner("${file}" DEB)
    endif()
    list(APPEND deb_deps ${DEB})
  endforeach()
  list(APPEND pc_libs -lstdc++ -lm)
  list(APPEND deb_deps ${KOVREL_CXX_RUNTIME_DEB})
  list(REMOVE_DUPLICATES deb_deps)
  foreach(key config_deps pc_requires pc_libs deb_deps)
    string(TOUPPER ${key} upper)
    set_property(GLOBAL PROPERTY KOVREL_${name}_${upper} "${${key}}")
  endforeach()

  set(public_include $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                     $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  add_library(${name}_shared SHARED ${sources})
  set_target_properties(${name}_shared PROPERTIES
    OUTPUT_NAME ${output}
    EXPORT_NAME ${name}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  target_include_directories(${name}_shared INTERFACE ${public_include})
  target_link_libraries(${name}_shared PRIVATE ${deps})
  # Exports exactly the interface; every symbol the library needs is
  # resolved when it is linked, not by whoever loads it.
  target_link_options(${name}_shared PRIVATE
    -Wl,--version-script=${CMAKE_CURRENT_FUNCTION_LIST_DIR}/libkovrel.map -Wl,--no-undefined)
  set_property(TARGET ${name}_shared APPEND PROPERTY LINK_DEPENDS
               ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/libkovrel.map)

  add_library(${name}_static STATIC ${sources})
  set_target_properties(${name}_static PROPERTIES
    OUTPUT_NAME ${output}
    EXPORT_NAME ${name}_static)
  target_include_directories(${name}_static INTERFACE ${public_include})
  # The engine is C++: a program linked by the C compiler gets the C++
  # runtime from here.
  target_link_libraries(${name}_static PRIVATE ${static_links}
                        INTERFACE $<$<LINK_LANGUAGE:C>:stdc++> $<$<LINK_LANGUAGE:C>:m>)

  add_library(kovrel::${name} ALIAS ${name}_shared)
  add_library(kovrel::${name}_static ALIAS ${name}_static)
  set_property(GLOBAL PROPERTY KOVREL_${name}_EXTERNAL_TARGETS "${deps}")
endfunction()

set(KOVREL_APPLY_OBJECTS kovrel_format kovrel_files kovrel_applier_engine kovrel_tree_apply)
if(KOVREL_APPLY_ONLY)
  set(KOVREL_LIBRARIES kovrel_apply)
else()
  set(KOVREL_ENGINE_OBJECTS kovrel_format kovrel_files kovrel_creator_engine
                            kovrel_applier_engine kovrel_tree_apply kovrel_tree_create)
  kovrel_engine_library(kovrel kovrel ${KOVREL_ENGINE_OBJECTS})
  set(KOVREL_LIBRARIES kovrel kovrel_apply)
endif()
kovrel_engine_library(kovrel_apply kovrel-apply ${KOVREL_APPLY_OBJECTS} kovrel_create_unsupported)

# What the commands link: the full library (the applier's alone in an
# apply-only build) with kovrel.h and nothing else of the engine's headers.
list(GET KOVREL_LIBRARIES 0 kovrel_engine_library)
get_property(kovrel_engine_external GLOBAL PROPERTY
             KOVREL_${kovrel_engine_library}_EXTERNAL_TARGETS)
add_library(kovrel_client INTERFACE)
target_link_libraries(kovrel_client INTERFACE ${kovrel_engine_library}_static
                      ${kovrel_engine_external})
# What the other in-tree programs link (tests, benchmarks, fuzz targets): the
# same library with the engine's internal headers.
add_library(kovrel_engine INTERFACE)
target_link_libraries(kovrel_engine INTERFACE kovrel_client)
foreach(object ${KOVREL_ENGINE_OBJECTS} ${KOVREL_APPLY_OBJECTS})
  target_include_directories(kovrel_engine INTERFACE
                             $<TARGET_PROPERTY:${object},INTERFACE_INCLUDE_DIRECTORIES>)
endforeach()
