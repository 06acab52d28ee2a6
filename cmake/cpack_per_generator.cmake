# SPDX-License-Identifier: Apache-2.0
# Copyright The corvane authors

# Read by cpack once for each generator: the .tar.gz holds the volunteer component alone, in one
# folder named after the archive; each .deb takes its synopsis from the first line of its own
# description, without the project's summary put before it.
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_COMPONENTS_ALL volunteer)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
elseif(CPACK_GENERATOR STREQUAL "DEB")
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
endif()
