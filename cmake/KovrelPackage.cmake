# SPDX-License-Identifier: MIT
# Install rules and the Debian packages of the libraries that
# cmake/KovrelLibrary.cmake defines. Every file belongs to the component of
# the package that ships it:
#   tools         kovrel            the commands and their man pages
#   NAME_lib      libkovrel0        the shared library, by SONAME
#   NAME_dev      libkovrel-dev     libkovrel.so, libkovrel.a, kovrel.pc, CMake package
# and the same for libkovrel-apply (libkovrel-apply0, libkovrel-apply-dev,
# which also ships kovrel.h). `cmake --install` installs them all.
#   cpack --config build/CPackConfig.cmake    writes build/packages/*.deb

include(CMakePackageConfigHelpers)

set(KOVREL_PACKAGE_MAINTAINER "" CACHE STRING
    "Maintainer field of the Debian packages (default: DEBFULLNAME <DEBEMAIL>, else the last commit's author)")
if(KOVREL_PACKAGE_MAINTAINER STREQUAL "")
  if(DEFINED ENV{DEBEMAIL})
    set(KOVREL_PACKAGE_MAINTAINER "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
  else()
    find_package(Git QUIET)
    if(GIT_FOUND)
      execute_process(COMMAND ${GIT_EXECUTABLE} log -1 "--format=%an <%ae>"
                      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                      OUTPUT_VARIABLE KOVREL_PACKAGE_MAINTAINER
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
  endif()
  string(STRIP "${KOVREL_PACKAGE_MAINTAINER}" KOVREL_PACKAGE_MAINTAINER)
  if(NOT KOVREL_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
    set(KOVREL_PACKAGE_MAINTAINER "kovrel maintainers <maintainers@users.noreply.c-seed-6c21c10c.example>")
  endif()
endif()

set(KOVREL_DEB_VERSION ${PROJECT_VERSION})
set(kovrel_components)

# Each package gets its copyright file where Debian looks for it.
function(kovrel_copyright component package)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          RENAME copyright COMPONENT ${component})
endfunction()

# Man pages, compressed as Debian ships them (gzip -n: no name or time stamp,
# so the same page gives the same bytes).
find_program(KOVREL_GZIP gzip)
set(man_pages)
set(man_sources docs/kovmira.1)
if(NOT KOVREL_APPLY_ONLY)
  list(APPEND man_sources docs/kovrel.1)
endif()
foreach(page ${man_sources})
  get_filename_component(name ${page} NAME)
  if(KOVREL_GZIP)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${name}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${KOVREL_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/${page} > ${PROJECT_BINARY_DIR}/man/${name}.gz
      DEPENDS ${PROJECT_SOURCE_DIR}/${page} VERBATIM)
    list(APPEND man_pages ${PROJECT_BINARY_DIR}/man/${name}.gz)
  else()
    list(APPEND man_pages ${PROJECT_SOURCE_DIR}/${page})
  endif()
endforeach()
add_custom_target(kovrel_man_pages ALL DEPENDS ${man_pages})

# The commands.
set(commands kovmira)
if(NOT KOVREL_APPLY_ONLY)
  list(APPEND commands kovrel)
endif()
install(TARGETS ${commands} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
if(KOVREL_APPLY_ONLY)
  set(KOVREL_TOOLS_PACKAGE kovmira)
else()
  set(KOVREL_TOOLS_PACKAGE kovrel)
endif()
kovrel_copyright(tools ${KOVREL_TOOLS_PACKAGE})
list(APPEND kovrel_components tools)


set(cmake_root ${CMAKE_INSTALL_LIBDIR}/cmake)
foreach(library ${KOVREL_LIBRARIES})
  get_target_property(output ${library}_shared OUTPUT_NAME)
  set(lib_package lib${output}${PROJECT_VERSION_MAJOR})
  string(REGEX MATCH "[0-9]$" ends_in_digit ${output})
  if(ends_in_digit)
    set(lib_package lib${output}-${PROJECT_VERSION_MAJOR})
  endif()
  set(dev_package lib${output}-dev)
  set(KOVREL_${library}_LIB_PACKAGE ${lib_package})
  set(KOVREL_${library}_DEV_PACKAGE ${dev_package})
  list(APPEND kovrel_components ${library}_lib ${library}_dev)

  install(TARGETS ${library}_shared ${library}_static EXPORT ${library}Targets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
                  COMPONENT ${library}_lib NAMELINK_COMPONENT ${library}_dev
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${library}_dev)
  # Debian's static libraries keep their symbols, not their debug sections.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/lib${output}.a\")
    endif()" COMPONENT ${library}_dev)
  kovrel_copyright(${library}_lib ${lib_package})
  kovrel_copyright(${library}_dev ${dev_package})

  # The CMake package: find_package(${output}) gives kovrel::${library} and
  # kovrel::${library}_static; the dependencies are found first.
  set(cmake_dir ${cmake_root}/${output})
  install(EXPORT ${library}Targets NAMESPACE kovrel:: DESTINATION ${cmake_dir}
          COMPONENT ${library}_dev)
  get_property(KOVREL_CONFIG_DEPENDENCIES GLOBAL PROPERTY KOVREL_${library}_CONFIG_DEPS)
  set(KOVREL_CONFIG_TARGETS ${library}Targets.cmake)
  set(KOVREL_CONFIG_LIBRARY ${library})
  configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kovrelConfig.cmake.in
    ${PROJECT_BINARY_DIR}/${output}Config.cmake INSTALL_DESTINATION ${cmake_dir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/${output}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/${output}Config.cmake
                ${PROJECT_BINARY_DIR}/${output}ConfigVersion.cmake
          DESTINATION ${cmake_dir} COMPONENT ${library}_dev)

  # ${output}.pc names the prefix it is installed under: written when
  # installing, since `cmake --install --prefix` and the packages choose it
  # then. Paths come out normalised (no pkgconfig/../..).
  get_property(requires GLOBAL PROPERTY KOVREL_${library}_PC_REQUIRES)
  get_property(libs GLOBAL PROPERTY KOVREL_${library}_PC_LIBS)
  list(REMOVE_DUPLICATES libs)
  string(REPLACE ";" " " KOVREL_PC_REQUIRES_PRIVATE "${requires}")
  string(REPLACE ";" " " KOVREL_PC_LIBS_PRIVATE "${libs}")
  set(KOVREL_PC_NAME ${output})
  if(library STREQUAL "kovrel_apply")
    set(KOVREL_PC_DESCRIPTION "Binary delta application (the applier alone)")
  else()
    set(KOVREL_PC_DESCRIPTION "Binary delta creation and application")
  endif()
  set(KOVREL_PC_PREFIX "@KOVREL_PC_PREFIX@")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/kovrel.pc.in
                 ${PROJECT_BINARY_DIR}/pkgconfig/${output}.pc.in @ONLY)
  install(CODE "
    set(KOVREL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    cmake_path(NORMAL_PATH KOVREL_PC_PREFIX)
    string(REGEX REPLACE \"(.)/$\" \"\\\\1\" KOVREL_PC_PREFIX \"\${KOVREL_PC_PREFIX}\")
    configure_file(\"${PROJECT_BINARY_DIR}/pkgconfig/${output}.pc.in\"
                   \"${PROJECT_BINARY_DIR}/pkgconfig/installed/${output}.pc\" @ONLY)"
    COMPONENT ${library}_dev)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/installed/${output}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT ${library}_dev)
endforeach()

# One header for both libraries, in the package both -dev packages share.
install(FILES ${PROJECT_SOURCE_DIR}/include/kovrel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT kovrel_apply_dev)
install(FILES ${PROJECT_SOURCE_DIR}/docs/FORMAT.md ${PROJECT_SOURCE_DIR}/docs/LIBRARY.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${KOVREL_kovrel_apply_DEV_PACKAGE}
        COMPONENT kovrel_apply_dev)

# A program linked against an installed shared library only starts once the
# loader's cache knows the library: refreshed after an install to the live
# system (no DESTDIR), last; a staged install leaves it to the package
# manager. No component: the library packages run ldconfig themselves.
install(CODE [[
  if("$ENV{DESTDIR}" STREQUAL "")
    find_program(kovrel_ldconfig ldconfig PATHS /sbin /usr/sbin)
    if(kovrel_ldconfig)
      execute_process(COMMAND ${kovrel_ldconfig} RESULT_VARIABLE failed ERROR_QUIET)
      if(failed)
        message(STATUS "ldconfig failed: run it as root before using the shared libraries")
      endif()
    endif()
  endif()]])

# The Debian packages, one per component, into build/packages. Depends of the
# binaries come from dpkg-shlibdeps; those of the -dev packages from the
# owners of the libraries that the engine targets link (KovrelLibrary.cmake).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kovrel)
set(CPACK_PACKAGE_VERSION ${KOVREL_DEB_VERSION})
set(CPACK_PACKAGE_VENDOR "the kovrel authors")
set(CPACK_PACKAGE_CONTACT ${KOVREL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# Staged with DESTDIR under the final prefix, so that what is written at
# install time (kovrel.pc) names /usr.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# The Python module is python3-kovrel.
include(${PROJECT_SOURCE_DIR}/python/KovrelPythonPackage.cmake)
set(CPACK_COMPONENTS_ALL ${kovrel_components})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KOVREL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# shlibs files for the library packages, whose postinst runs ldconfig.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${KOVREL_TOOLS_PACKAGE})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
if(KOVREL_APPLY_ONLY)
  set(CPACK_COMPONENT_TOOLS_DESCRIPTION "binary delta applier (kovmira)
 kovmira rebuilds a new file from an old file and a kovrel patch, byte for byte.")
else()
  set(CPACK_COMPONENT_TOOLS_DESCRIPTION "binary delta tools (kovrel, kovmira)
 kovrel compares two files and writes a compact patch; kovmira rebuilds the
 new file from the old file and the patch, byte for byte.")
endif()

foreach(library ${KOVREL_LIBRARIES})
  string(TOUPPER ${library} upper)
  set(lib_package ${KOVREL_${library}_LIB_PACKAGE})
  set(dev_package ${KOVREL_${library}_DEV_PACKAGE})
  if(library STREQUAL "kovrel_apply")
    set(what "application of binary delta patches (the applier alone)")
  else()
    set(what "creation and application of binary delta patches")
  endif()
  set(CPACK_DEBIAN_${upper}_LIB_PACKAGE_NAME ${lib_package})
  set(CPACK_DEBIAN_${upper}_LIB_PACKAGE_SECTION libs)
  set(CPACK_COMPONENT_${upper}_LIB_DESCRIPTION "library for ${what}
 The shared library behind kovrel.h.")

  get_property(deb_deps GLOBAL PROPERTY KOVREL_${library}_DEB_DEPS)
  set(dev_depends "${lib_package} (= ${KOVREL_DEB_VERSION})")
  if(NOT library STREQUAL "kovrel_apply")
    # kovrel.h is in libkovrel-apply-dev.
    string(APPEND dev_depends ", ${KOVREL_kovrel_apply_DEV_PACKAGE} (= ${KOVREL_DEB_VERSION})")
  endif()
  foreach(dep ${deb_deps})
    string(APPEND dev_depends ", ${dep}")
  endforeach()
  set(CPACK_DEBIAN_${upper}_DEV_PACKAGE_NAME ${dev_package})
  set(CPACK_DEBIAN_${upper}_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_${upper}_DEV_PACKAGE_DEPENDS "${dev_depends}")
  set(CPACK_COMPONENT_${upper}_DEV_DESCRIPTION "development files for ${what}
 The header, the static library, pkg-config and CMake package files.")
endforeach()

include(CPack)
