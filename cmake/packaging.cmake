# SPDX-License-Identifier: Apache-2.0
# Copyright The corvane authors

# Packages, made by `cpack` in a build folder (after a build; see docs/HACKING.md):
#   corvane-VERSION-Linux-x86_64.tar.gz   the volunteer component: bin/corvane, its man page, docs
#   corvane_VERSION_ARCH.deb              the volunteer component (package "corvane")
#   corvane-admin_VERSION_ARCH.deb        the admin component (package "corvane-admin", which
#                                         depends on "corvane"): the stand-ins, the admin tools
# Built with the portable preset, corvane in both is the statically linked binary.
#
# Each .deb has its own synopsis, its own doc folder with the machine-readable copyright
# (packaging/copyright) and the Debian changelog (packaging/changelog, the one source of both,
# gzipped as changelog.gz), and the lintian overrides it needs, each with its reason
# (packaging/lintian/PACKAGE).
set(CORVANE_PACKAGE_CONTACT "corvane maintainers <corvane@example.invalid>"
  CACHE STRING "Maintainer named in the .deb packages")

# The changelog's latest entry is this version: a release adds its entry first.
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^corvane \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with \"${changelog_top}\", not with an entry "
    "for corvane (${PROJECT_VERSION}): add one for the version of the top CMakeLists.txt")
endif()
set(CORVANE_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog ${CORVANE_CHANGELOG} COPYONLY)
add_custom_command(OUTPUT ${CORVANE_CHANGELOG}.gz
  COMMAND ${CORVANE_GZIP} -9nkf ${CORVANE_CHANGELOG}
  DEPENDS ${CORVANE_CHANGELOG}
  COMMENT "Compressing the Debian changelog"
  VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${CORVANE_CHANGELOG}.gz)

foreach(package corvane corvane-admin)
  if(package STREQUAL corvane)
    set(component ${CORVANE_VOLUNTEER_COMPONENT})
    set(docdir ${CMAKE_INSTALL_DOCDIR})
  else()
    set(component ${CORVANE_ADMIN_COMPONENT})
    set(docdir ${CORVANE_ADMIN_DOCDIR})
  endif()
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${CORVANE_CHANGELOG}.gz
    DESTINATION ${docdir} COMPONENT ${component})
  if(EXISTS ${CMAKE_SOURCE_DIR}/packaging/lintian/${package})
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian/${package}
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component})
  endif()
endforeach()

set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VENDOR "KESTA")
set(CPACK_PACKAGE_CONTACT "${CORVANE_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${CORVANE_VOLUNTEER_COMPONENT} ${CORVANE_ADMIN_COMPONENT})

set(CPACK_COMPONENT_VOLUNTEER_DISPLAY_NAME "corvane")
set(CPACK_COMPONENT_VOLUNTEER_DESCRIPTION
  "The program the KESTA client starts for a VirtualBox job, its man page and docs.")
set(CPACK_COMPONENT_ADMIN_DISPLAY_NAME "corvane test bench for project administrators")
set(CPACK_COMPONENT_ADMIN_DESCRIPTION
  "The simulated VirtualBox and KESTA client, and the admin tools.")
set(CPACK_COMPONENT_ADMIN_DEPENDS ${CORVANE_VOLUNTEER_COMPONENT})

# The .tar.gz: the volunteer component alone (cmake/cpack_per_generator.cmake), one folder.
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_FILE_NAME "corvane-${PROJECT_VERSION}-Linux-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_ARCHIVE_VOLUNTEER_FILE_NAME ${CPACK_PACKAGE_FILE_NAME})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/cpack_per_generator.cmake)

# The two .deb.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# dpkg-shlibdeps gives each package the libraries its programs link: none for corvane (static),
# the C and C++ libraries and libarchive (corvane-triage's archives) for corvane-admin;
# scripts/package-check checks both lists.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_VOLUNTEER_PACKAGE_NAME corvane)
set(CPACK_DEBIAN_VOLUNTEER_PACKAGE_SUGGESTS virtualbox)
set(CPACK_DEBIAN_ADMIN_PACKAGE_NAME corvane-admin)
# Each package's synopsis is the first line of its description (the project's summary is not
# put before it: cmake/cpack_per_generator.cmake).
set(CPACK_DEBIAN_VOLUNTEER_DESCRIPTION "VirtualBox job wrapper of the KESTA volunteer-computing client
corvane runs a KESTA job inside a VirtualBox virtual machine, driven through
VBoxManage, and stands in for that machine towards the KESTA client: status
and progress, checkpoints as snapshots, suspend and resume, quit and abort,
CPU and network limits, and a temporary exit when a later attempt may fare
better. See corvane(1).")
set(CPACK_DEBIAN_ADMIN_DESCRIPTION "test bench and admin tools for corvane's VirtualBox jobs
For project administrators who ship VirtualBox jobs: the simulated VirtualBox
(VBoxManage and VBoxHeadless in /usr/libexec/corvane/sim-bin, off PATH) and
the simulated KESTA client kesta_client_sim, on which a job can be tried
without VirtualBox or a client; corvane-check, which checks a job description
and shows the VBoxManage commands for it; corvane-triage, which sorts failed
jobs' logs by cause; and corvane-bench, which runs a job through a scripted
session and gives a verdict. For the guest image: corvane-guest, a static
program that reads corvane's floppy mailbox and writes the progress file in
the guest. Each has its man page.")

include(CPack)
