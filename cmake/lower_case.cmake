# util/text's lower-case mapping is generated from the Unicode character database, which Debian
# ships in the unicode-data package: a host generator (tools/gen_lower_case_table.cpp) turns its
# UnicodeData.txt into a table of runs compiled into tavrin_util. The generated source lives in
# the build tree only.
set(TAVRIN_UNICODE_DATA /usr/share/unicode/UnicodeData.txt CACHE FILEPATH
    "UnicodeData.txt of the Unicode character database (Debian package unicode-data)")
if(NOT EXISTS ${TAVRIN_UNICODE_DATA})
  message(FATAL_ERROR "${TAVRIN_UNICODE_DATA} not found: install Debian's unicode-data package "
                      "(apt-get install unicode-data, or scripts/install-deps), or point "
                      "TAVRIN_UNICODE_DATA at a UnicodeData.txt")
endif()

add_executable(tavrin_gen_lower_case_table ${CMAKE_SOURCE_DIR}/tools/gen_lower_case_table.cpp)
set(TAVRIN_LOWER_CASE_TABLE ${CMAKE_BINARY_DIR}/generated/lower_case_table.cpp)
add_custom_command(
  OUTPUT ${TAVRIN_LOWER_CASE_TABLE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND tavrin_gen_lower_case_table ${TAVRIN_UNICODE_DATA} ${TAVRIN_LOWER_CASE_TABLE}
  DEPENDS tavrin_gen_lower_case_table ${TAVRIN_UNICODE_DATA}
  COMMENT "Generating the lower-case table from ${TAVRIN_UNICODE_DATA}"
  VERBATIM)
target_sources(tavrin_util PRIVATE ${TAVRIN_LOWER_CASE_TABLE})
# The table alone, for trees that are type-checked rather than built (the macos stage).
add_custom_target(tavrin_lower_case_table DEPENDS ${TAVRIN_LOWER_CASE_TABLE})
