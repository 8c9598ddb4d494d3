# tavrin_folder(<folder> [PUBLIC deps...] [PRIVATE deps...])
#
# Builds src/<folder>/*.cpp into the library tavrin_<folder>. Its include directory is a
# directory of the build tree that holds one link, <folder> -> src/<folder>, so that
# "<folder>/x.h" is reachable from a unit only when its target links tavrin_<folder>: the
# dependency graph declared here is the include graph the compiler allows. Platform units
# (*_darwin.cpp, *_linux.cpp) are compiled everywhere unless the folder lists them in
# TAVRIN_<FOLDER>_APPLE_ONLY / TAVRIN_<FOLDER>_LINUX_ONLY.
function(tavrin_folder folder)
  cmake_parse_arguments(F "" "" "PUBLIC;PRIVATE" ${ARGN})
  set(target tavrin_${folder})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp)
  string(TOUPPER ${folder} upper)
  if(TAVRIN_APPLE)
    set(skip ${TAVRIN_${upper}_LINUX_ONLY})
  else()
    set(skip ${TAVRIN_${upper}_APPLE_ONLY})
  endif()
  foreach(name IN LISTS skip)
    list(REMOVE_ITEM sources ${CMAKE_SOURCE_DIR}/src/${folder}/${name})
  endforeach()

  set(include_root ${CMAKE_BINARY_DIR}/include/${folder})
  file(MAKE_DIRECTORY ${include_root})
  if(NOT EXISTS ${include_root}/${folder})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${include_root}/${folder} SYMBOLIC)
  endif()

  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${include_root})
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_link_libraries(${target} PUBLIC ${F_PUBLIC} PRIVATE ${F_PRIVATE})
endfunction()

# TUN devices: utun exists only on macOS, /dev/net/tun only on Linux.
set(TAVRIN_TUN_APPLE_ONLY tun_darwin.cpp)
set(TAVRIN_TUN_LINUX_ONLY tun_linux.cpp)
# Readiness events: epoll on Linux, kqueue on macOS; splicing between sockets only on Linux.
set(TAVRIN_NET_APPLE_ONLY poller_darwin.cpp splice_pipe_darwin.cpp)
set(TAVRIN_NET_LINUX_ONLY poller_linux.cpp splice_pipe_linux.cpp)
# The default route's preferred source is read over rtnetlink, which only Linux has.
set(TAVRIN_ENGINE_LINUX_ONLY route_source_linux.cpp)
