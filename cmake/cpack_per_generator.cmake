# Read by cpack once for each generator: the .tar.gz holds the volunteer component alone, in one
# folder named after the archive.
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_COMPONENTS_ALL volunteer)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
