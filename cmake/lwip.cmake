# The user-space TCP/IP stack: lwIP's core compiled from Debian's source package with our own
# options (src/netstack/lwip/lwipopts.h), never the binary liblwip-dev, which was built with
# another program's options. scripts/install-deps unpacks the source into third_party/src/.
#
# The build works on a copy of lwIP's src/ tree in the build directory: its line endings are
# normalised and the patches in third_party/patches/ (each explains itself at its top) are
# applied. The copy is made again whenever a patch or the source changes.
#
# Defines tavrin_lwip: lwIP's core (IPv4, ICMP, TCP; raw API, no OS layer). Our glue over it
# (interfaces over a virtual TUN, Conn/Listener over lwIP) is the folder library tavrin_netstack.

set(TAVRIN_LWIP_SOURCE "" CACHE PATH "Unpacked lwIP source package (default: third_party/src/lwip-*)")

set(_lwip_root "${TAVRIN_LWIP_SOURCE}")
if(NOT _lwip_root)
  file(GLOB _lwip_candidates LIST_DIRECTORIES true "${CMAKE_SOURCE_DIR}/third_party/src/lwip-*")
  foreach(_dir IN LISTS _lwip_candidates)
    if(IS_DIRECTORY "${_dir}/src/core")
      set(_lwip_root "${_dir}")
    endif()
  endforeach()
endif()
if(NOT _lwip_root OR NOT EXISTS "${_lwip_root}/src/core/tcp.c")
  message(FATAL_ERROR
    "The lwIP source is missing (looked in ${CMAKE_SOURCE_DIR}/third_party/src/lwip-*). "
    "Run scripts/install-deps: it fetches Debian's lwip source package with apt-get source. "
    "Or point TAVRIN_LWIP_SOURCE at an unpacked lwIP 2.1 source tree.")
endif()

file(GLOB _lwip_patches "${CMAKE_SOURCE_DIR}/third_party/patches/lwip-*.patch")
list(SORT _lwip_patches)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_lwip_patches})

set(_lwip_stamp_text "${_lwip_root}\n")
foreach(_patch IN LISTS _lwip_patches)
  file(SHA256 "${_patch}" _sum)
  string(APPEND _lwip_stamp_text "${_patch} ${_sum}\n")
endforeach()
set(_lwip_copy "${CMAKE_BINARY_DIR}/lwip")
set(_lwip_stamp "${_lwip_copy}/.patched")
set(_lwip_old_stamp "")
if(EXISTS "${_lwip_stamp}")
  file(READ "${_lwip_stamp}" _lwip_old_stamp)
endif()

if(NOT _lwip_old_stamp STREQUAL _lwip_stamp_text)
  message(STATUS "lwIP: preparing ${_lwip_copy} from ${_lwip_root}")
  file(REMOVE_RECURSE "${_lwip_copy}")
  file(COPY "${_lwip_root}/src" DESTINATION "${_lwip_copy}")
  # The package's files have CRLF line endings; our patches are plain text.
  file(GLOB_RECURSE _lwip_texts "${_lwip_copy}/src/*.c" "${_lwip_copy}/src/*.h")
  foreach(_file IN LISTS _lwip_texts)
    file(READ "${_file}" _text)
    string(REPLACE "\r\n" "\n" _text "${_text}")
    file(WRITE "${_file}" "${_text}")
  endforeach()
  find_program(TAVRIN_PATCH patch REQUIRED)
  foreach(_patch IN LISTS _lwip_patches)
    execute_process(COMMAND "${TAVRIN_PATCH}" -p1 --batch --forward -i "${_patch}"
                    WORKING_DIRECTORY "${_lwip_copy}"
                    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "lwIP: ${_patch} does not apply to ${_lwip_root}:\n${_out}")
    endif()
  endforeach()
  file(WRITE "${_lwip_stamp}" "${_lwip_stamp_text}")
endif()

file(GLOB _lwip_sources "${_lwip_copy}/src/core/*.c" "${_lwip_copy}/src/core/ipv4/*.c")
list(FILTER _lwip_sources EXCLUDE REGEX "/(altcp[^/]*|dns|udp|raw|dhcp|autoip|igmp|etharp)\\.c$")

add_library(tavrin_lwip STATIC ${_lwip_sources})
target_include_directories(tavrin_lwip PUBLIC
  "${CMAKE_SOURCE_DIR}/src/netstack/lwip" "${_lwip_copy}/src/include")
# lwIP is not our code: its own warnings are not ours to fix, and must not fail -Werror builds.
target_compile_options(tavrin_lwip PRIVATE -w)
set_target_properties(tavrin_lwip PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON)
