# Packages, made by `cpack` in a build folder (after a build; see docs/HACKING.md):
#   corvane-VERSION-Linux-x86_64.tar.gz   the volunteer component: bin/corvane, its man page, docs
#   corvane_VERSION_ARCH.deb              the volunteer component (package "corvane")
#   corvane-admin_VERSION_ARCH.deb        the admin component (package "corvane-admin", which
#                                         depends on "corvane"): the stand-ins, the admin tools
# Built with the portable preset, corvane in both is the statically linked binary.
set(CORVANE_PACKAGE_CONTACT "corvane maintainers <corvane@example.invalid>"
  CACHE STRING "Maintainer named in the .deb packages")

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
  "The simulated VirtualBox (VBoxManage and VBoxHeadless, in libexec/corvane/sim-bin, off PATH) and the simulated KESTA client kesta_client_sim, on which a job can be tried without VirtualBox or a client, and the admin tools.")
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
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_VOLUNTEER_PACKAGE_NAME corvane)
set(CPACK_DEBIAN_VOLUNTEER_PACKAGE_SUGGESTS virtualbox)
set(CPACK_DEBIAN_ADMIN_PACKAGE_NAME corvane-admin)
# After the summary line (the project's description).
set(CPACK_DEBIAN_VOLUNTEER_DESCRIPTION "corvane runs a KESTA job inside a VirtualBox virtual machine,
driven through VBoxManage, and stands in for that machine towards the KESTA
client. See corvane(1).")
set(CPACK_DEBIAN_ADMIN_DESCRIPTION "The test bench for corvane: the simulated VirtualBox (VBoxManage and
VBoxHeadless in /usr/libexec/corvane/sim-bin, off PATH: put that folder first
on PATH to use them) and the simulated KESTA client kesta_client_sim, on which
a job can be tried without VirtualBox or a client; and the tools for project
administrators.")

include(CPack)
