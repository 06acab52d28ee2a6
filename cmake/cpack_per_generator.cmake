# Read by cpack once for each generator: the .tar.gz holds the volunteer component only.
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_COMPONENTS_ALL volunteer)
endif()
