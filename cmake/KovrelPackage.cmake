# SPDX-License-Identifier: MIT
# The engine as an installable library, and the package around it.
#
# libkovrel.a and libkovrel.so (SONAME libkovrel.so.0) are compiled once more
# from the sources of the libraries that the commands link, minus the files
# only the commands use, so that they follow those targets as files come and
# go. The objects are position independent with hidden visibility: the shared
# library exports the kovrel_* functions of include/kovrel.h (KOVREL_API) and
# nothing else. Dependencies are linked privately and recorded in kovrel.pc
# and in the CMake package. Included from the top-level CMakeLists.txt after
# the engine directories.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The engine is the two engine libraries and the format code they share; the
# commands' own code (argument handling, file access, diagnostics, progress
# line) lives in other targets and never enters the library. Their sources,
# include paths and definitions are compiled once more here; whatever else
# they link is an external dependency.
set(KOVREL_ENGINE_TARGETS kovrel_format kovrel_creator_engine kovrel_applier_engine)
set(engine_sources)
set(engine_includes)
set(engine_deps)
foreach(target ${KOVREL_ENGINE_TARGETS})
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(source ${sources})
    if(NOT IS_ABSOLUTE ${source})
      set(source ${dir}/${source})
    endif()
    list(APPEND engine_sources ${source})
  endforeach()
  list(APPEND engine_includes $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
  get_target_property(libs ${target} LINK_LIBRARIES)
  foreach(lib ${libs})
    if(NOT lib MATCHES "^\\$<" AND NOT lib STREQUAL "kovrel_warnings"
       AND NOT lib IN_LIST KOVREL_ENGINE_TARGETS)
      list(APPEND engine_deps ${lib})
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES engine_deps)

# How each external dependency is linked, found again by the CMake package and
# named in kovrel.pc. libdivsufsort is linked by its plain name so that the
# exported static target needs no imported target for it.
set(link_deps)
set(config_deps "")
set(pc_requires)
set(pc_libs)
foreach(dep ${engine_deps})
  if(dep STREQUAL "BZip2::BZip2")
    list(APPEND link_deps BZip2::BZip2)
    string(APPEND config_deps "find_dependency(BZip2)\n")
    list(APPEND pc_libs -lbz2)
  elseif(dep STREQUAL "Threads::Threads")
    list(APPEND link_deps Threads::Threads)
    string(APPEND config_deps "find_dependency(Threads)\n")
    list(APPEND pc_libs -pthread)
  elseif(dep STREQUAL "OpenSSL::Crypto")
    list(APPEND link_deps OpenSSL::Crypto)
    string(APPEND config_deps "find_dependency(OpenSSL COMPONENTS Crypto)\n")
    list(APPEND pc_requires libcrypto)
    list(APPEND pc_libs -lcrypto)
  elseif(dep MATCHES "[Dd][Ii][Vv][Ss][Uu][Ff][Ss][Oo][Rr][Tt]")
    list(APPEND link_deps divsufsort)
    list(APPEND pc_requires libdivsufsort)
    list(APPEND pc_libs -ldivsufsort)
  else()
    message(WARNING "libkovrel: dependency ${dep} is linked but not yet "
                    "recorded in kovrel.pc or the CMake package")
    list(APPEND link_deps ${dep})
  endif()
endforeach()
list(REMOVE_DUPLICATES link_deps)
list(REMOVE_DUPLICATES pc_requires)
list(REMOVE_DUPLICATES pc_libs)
# A C program linking the static library needs the C++ runtime.
list(APPEND pc_libs -lstdc++ -lm)

add_library(kovrel_library_objects OBJECT ${engine_sources})
set_target_properties(kovrel_library_objects PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(kovrel_library_objects PRIVATE ${engine_includes})
target_compile_definitions(kovrel_library_objects PRIVATE KOVREL_BUILDING_SHARED)
target_link_libraries(kovrel_library_objects PRIVATE ${link_deps} kovrel_warnings)

set(public_include $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                   $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

add_library(kovrel_shared SHARED $<TARGET_OBJECTS:kovrel_library_objects>)
set_target_properties(kovrel_shared PROPERTIES
  OUTPUT_NAME kovrel
  EXPORT_NAME kovrel
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})
target_include_directories(kovrel_shared INTERFACE ${public_include})
target_link_libraries(kovrel_shared PRIVATE ${link_deps})
# Exports exactly the interface; every symbol the library needs is resolved
# when it is linked, not by whoever loads it.
target_link_options(kovrel_shared PRIVATE
  -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/libkovrel.map -Wl,--no-undefined)
set_property(TARGET kovrel_shared APPEND PROPERTY LINK_DEPENDS
             ${CMAKE_CURRENT_LIST_DIR}/libkovrel.map)

add_library(kovrel_static STATIC $<TARGET_OBJECTS:kovrel_library_objects>)
set_target_properties(kovrel_static PROPERTIES
  OUTPUT_NAME kovrel
  EXPORT_NAME kovrel_static)
target_include_directories(kovrel_static INTERFACE ${public_include})
target_link_libraries(kovrel_static PRIVATE ${link_deps})

add_library(kovrel::kovrel ALIAS kovrel_shared)
add_library(kovrel::kovrel_static ALIAS kovrel_static)

# Install layout (GNUInstallDirs, DESTDIR honoured by cmake --install).
set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kovrel)
install(TARGETS kovrel kovmira RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/kovrel.1 ${PROJECT_SOURCE_DIR}/docs/kovmira.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/include/kovrel.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/FORMAT.md ${PROJECT_SOURCE_DIR}/docs/LIBRARY.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}
        RENAME copyright)
install(TARGETS kovrel_shared kovrel_static EXPORT kovrelTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT kovrelTargets NAMESPACE kovrel:: DESTINATION ${cmake_dir})

set(KOVREL_CONFIG_DEPENDENCIES "${config_deps}")
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kovrelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kovrelConfig.cmake INSTALL_DESTINATION ${cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kovrelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kovrelConfig.cmake
              ${PROJECT_BINARY_DIR}/kovrelConfigVersion.cmake
        DESTINATION ${cmake_dir})

# kovrel.pc locates the prefix from its own directory, so it stays right
# under any prefix or DESTDIR chosen at install time.
file(RELATIVE_PATH KOVREL_PC_PREFIX_FROM_PCDIR
     /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" KOVREL_PC_PREFIX_FROM_PCDIR ${KOVREL_PC_PREFIX_FROM_PCDIR})
string(REPLACE ";" " " KOVREL_PC_REQUIRES_PRIVATE "${pc_requires}")
string(REPLACE ";" " " KOVREL_PC_LIBS_PRIVATE "${pc_libs}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kovrel.pc.in ${PROJECT_BINARY_DIR}/kovrel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kovrel.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# cpack -G DEB: one package with the commands, the libraries and the
# development files.
set(CPACK_PACKAGE_NAME kovrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the kovrel authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "binary delta tools (kovrel, kovmira) and library")
set(CPACK_PACKAGE_CONTACT "the kovrel authors <kovrel@example.org>")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "the kovrel authors <kovrel@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libbz2-1.0, libdivsufsort3, libssl3, libc6, libstdc++6")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# One package per install component: everything above is "kovrel"; the
# Python module is python3-kovrel.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME kovrel)
include(${PROJECT_SOURCE_DIR}/python/KovrelPythonPackage.cmake)
include(CPack)
