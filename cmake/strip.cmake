# SPDX-License-Identifier: Apache-2.0
# Copyright The corvane authors

# Installed programs are stripped as Debian's own tools strip them (dh_strip): with
# `cmake --install BUILD --strip` and in the packages (CPACK_STRIP_FILES), every ELF file a
# component installs loses, after its symbols, the .comment and .note sections too (the
# compilers' version texts, of no use at run time). Included after every folder's install rules,
# so that it runs last in each component.
foreach(component ${CORVANE_VOLUNTEER_COMPONENT} ${CORVANE_ADMIN_COMPONENT})
  install(CODE "set(CORVANE_STRIP \"${CMAKE_STRIP}\")" COMPONENT ${component})
  install(CODE [[
    if(CMAKE_INSTALL_DO_STRIP)
      # The manifest holds the paths under the prefix, without DESTDIR.
      foreach(installed IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
        set(installed "$ENV{DESTDIR}${installed}")
        if(IS_SYMLINK "${installed}" OR NOT EXISTS "${installed}")
          continue()
        endif()
        file(READ "${installed}" magic LIMIT 4 HEX)
        if(magic STREQUAL "7f454c46")
          execute_process(COMMAND "${CORVANE_STRIP}" --remove-section=.comment
                                  --remove-section=.note "${installed}"
                          RESULT_VARIABLE status)
          if(NOT status EQUAL 0)
            message(FATAL_ERROR "${CORVANE_STRIP} failed on ${installed}")
          endif()
        endif()
      endforeach()
    endif()
  ]] COMPONENT ${component})
endforeach()
