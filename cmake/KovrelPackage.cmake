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

# The engine is every library of this project that the two commands link,
# found by walking their link dependencies, minus the files that belong to the
# commands only (argument handling, file access, diagnostics, progress line).
set(KOVREL_COMMAND_ONLY_FILES
  main.cpp kovrel.cpp kovmira_command.cpp diagnostics.cpp file_access.cpp output_file.cpp
  progress_line.cpp)

set(engine_sources)
set(engine_includes)
set(engine_defines)
set(engine_options)
set(engine_deps)
set(engine_visited)

# Adds the sources and usage of library `target`, then of the project
# libraries it links; anything else it links is an external dependency.
function(kovrel_collect_engine target)
  if(target IN_LIST engine_visited)
    return()
  endif()
  list(APPEND engine_visited ${target})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
    get_target_property(sources ${target} SOURCES)
    get_target_property(dir ${target} SOURCE_DIR)
    foreach(source ${sources})
      get_filename_component(name ${source} NAME)
      if(NOT name MATCHES "\\.(c|cc|cpp)$" OR name IN_LIST KOVREL_COMMAND_ONLY_FILES)
        continue()
      endif()
      if(NOT IS_ABSOLUTE ${source})
        set(source ${dir}/${source})
      endif()
      list(APPEND engine_sources ${source})
    endforeach()
    # The same include paths, definitions and flags as the target itself.
    list(APPEND engine_includes $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
    list(APPEND engine_defines $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
    list(APPEND engine_options $<TARGET_PROPERTY:${target},COMPILE_OPTIONS>)
  endif()
  set(links)
  foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(libs ${target} ${property})
    if(libs)
      list(APPEND links ${libs})
    endif()
  endforeach()
  foreach(lib ${links})
    if(lib MATCHES "^\\$<" OR lib STREQUAL "kovrel_warnings")
      continue()
    endif()
    if(TARGET ${lib})
      get_target_property(imported ${lib} IMPORTED)
      get_target_property(lib_dir ${lib} SOURCE_DIR)
      if(NOT imported AND lib_dir MATCHES "^${PROJECT_SOURCE_DIR}")
        kovrel_collect_engine(${lib})
        continue()
      endif()
    endif()
    list(APPEND engine_deps ${lib})
  endforeach()
  foreach(list engine_visited engine_sources engine_includes engine_defines
               engine_options engine_deps)
    set(${list} ${${list}} PARENT_SCOPE)
  endforeach()
endfunction()

kovrel_collect_engine(kovrel)
kovrel_collect_engine(kovmira)
list(REMOVE_DUPLICATES engine_sources)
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
target_compile_definitions(kovrel_library_objects PRIVATE ${engine_defines}
                           KOVREL_BUILDING_SHARED)
target_compile_options(kovrel_library_objects PRIVATE ${engine_options})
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
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libbz2-1.0, libdivsufsort3, libc6, libstdc++6")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
include(CPack)
