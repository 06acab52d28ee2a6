# SPDX-License-Identifier: Apache-2.0
# Copyright The corvane authors

# cmake -DGROFF=groff [-DMANDOC=mandoc] -DPAGE=x.1 -DSOURCE=docs/x.md -DVERSION=x.y.z
#       -DSECTIONS=NAME,SYNOPSIS,... -P check_man_page.cmake
# The made page as man shows it on an 80-column terminal (groff, as `man -l` renders it): fails
# on any groff warning (-ww), on a rendered line wider than 80 columns, on Markdown left in the
# text, on a path of the source tree (docs/...) left unmapped, on a section of the source that
# the page lacks, on SECTIONS missing or out of this order, or on a version other than the
# project's. With MANDOC: also on anything `mandoc -T lint` reports.
execute_process(COMMAND ${GROFF} -t -man -Tutf8 -P-cbou -ww -rLL=78n ${PAGE}
  OUTPUT_VARIABLE text ERROR_VARIABLE warnings RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff on ${PAGE}: status ${status}\n${warnings}")
endif()
# (-P-cbou: plain text, no overstrikes for bold or underline.)

# Widths in ASCII, one byte a column (glyphs that ASCII lacks are not a warning here).
execute_process(COMMAND ${GROFF} -t -man -Tascii -P-cbou -rLL=78n ${PAGE}
  OUTPUT_VARIABLE ascii ERROR_QUIET)
string(REPEAT "[^\n]" 81 too_wide)
string(REGEX MATCH "[^\n]*${too_wide}[^\n]*" line "${ascii}")
if(NOT line STREQUAL "")
  message(FATAL_ERROR "a line wider than 80 columns in ${PAGE}:\n${line}")
endif()

if(MANDOC)
  execute_process(COMMAND ${MANDOC} -T lint ${PAGE}
    OUTPUT_VARIABLE lint ERROR_VARIABLE lint_errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT lint STREQUAL "" OR NOT lint_errors STREQUAL "")
    message(FATAL_ERROR "mandoc -T lint on ${PAGE}: status ${status}\n${lint}${lint_errors}")
  endif()
endif()

foreach(markup "`" "**" "](" "\n#" "\n|" "\n       |" "docs/")
  string(FIND "${text}" "${markup}" at)
  if(NOT at EQUAL -1)
    string(SUBSTRING "${text}" ${at} 80 context)
    message(FATAL_ERROR "\"${markup}\" left in the page: ${context}")
  endif()
endforeach()
file(STRINGS ${SOURCE} headings REGEX "^##+ ")
foreach(heading ${headings})
  string(REGEX MATCH "^#+" level "${heading}")
  string(REGEX REPLACE "^#+ " "" heading "${heading}")
  string(REPLACE "`" "" heading "${heading}")
  if(level STREQUAL "##")
    string(TOUPPER "${heading}" heading)
  else()
    set(heading "   ${heading}")  # a subsection's title is indented
  endif()
  string(FIND "${text}" "\n${heading}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "section \"${heading}\" of ${SOURCE} missing in the page")
  endif()
endforeach()
string(REPLACE "," ";" sections "${SECTIONS}")
set(last -1)
foreach(section IN LISTS sections)
  string(FIND "${text}" "\n${section}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "section ${section} missing in ${PAGE}")
  endif()
  if(at LESS last)
    message(FATAL_ERROR "section ${section} out of order in ${PAGE} (wanted: ${SECTIONS})")
  endif()
  set(last ${at})
endforeach()
string(FIND "${text}" "corvane ${VERSION}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the page does not carry the version ${VERSION}")
endif()
