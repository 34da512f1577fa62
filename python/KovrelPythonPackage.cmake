# SPDX-License-Identifier: MIT
# The python3-kovrel Debian package, from the install component "python".
# Included by cmake/KovrelPackage.cmake before include(CPack); adds nothing
# when the module is not built.
if(NOT TARGET kovrel_python)
  return()
endif()
list(APPEND kovrel_components python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-kovrel)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "binary deltas for Python 3 (kovrel)
 diff(), patch(), Index, file_diff(), file_patch(), file_patch_inplace(),
 info() and verify() on the kovrel library, which is linked in.")
# The module is built for one interpreter version (its ABI tag); the
# libraries it links come from the common list or from shlibdeps.
string(REGEX REPLACE "^([0-9]+)\\.([0-9]+)$" "\\1" kovrel_python_major ${KOVREL_PYTHON_VERSION})
string(REGEX REPLACE "^([0-9]+)\\.([0-9]+)$" "\\2" kovrel_python_minor ${KOVREL_PYTHON_VERSION})
math(EXPR kovrel_python_minor "${kovrel_python_minor} + 1")
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= ${KOVREL_PYTHON_VERSION}), python3 (<< ${kovrel_python_major}.${kovrel_python_minor})")
if(CPACK_DEBIAN_PACKAGE_DEPENDS)
  string(APPEND CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS ", ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
endif()
