# The version is written once, in the code (kVersion in src/store/settings.h, which the daemon
# reports and the CLI prints); the project and its package take it from there. Included before
# project(), which it feeds.
set(_tavrin_version_file ${CMAKE_CURRENT_LIST_DIR}/../src/store/settings.h)
file(STRINGS ${_tavrin_version_file} _tavrin_version_line REGEX "kVersion = \"")
string(REGEX MATCH "\"([0-9]+\\.[0-9]+\\.[0-9]+)\"" _tavrin_version_match "${_tavrin_version_line}")
set(TAVRIN_VERSION ${CMAKE_MATCH_1})
if(NOT TAVRIN_VERSION)
  message(FATAL_ERROR "no kVersion = \"X.Y.Z\" in ${_tavrin_version_file}")
endif()
# A new version in the header configures the build again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_tavrin_version_file})
