# A compiler cache that outlives the build folder and the clone: every preset compiles through
# ccache when it is installed, with its entries under the user's cache folder and paths taken
# relative to the source tree, so a fresh clone elsewhere hits the entries an earlier one left.
# The cache only saves time: without ccache, or with a cache folder that cannot be written, the
# build is the same, only slower (said once, at configure time). TESSMOOR_CCACHE=OFF turns it off.
option(TESSMOOR_CCACHE "Compile through ccache when it is installed" ON)
if(NOT TESSMOOR_CCACHE)
  return()
endif()
find_program(TESSMOOR_CCACHE_PROGRAM ccache)
if(NOT TESSMOOR_CCACHE_PROGRAM)
  return()
endif()

if(DEFINED ENV{TESSMOOR_CCACHE_DIR})
  set(_ccache_dir "$ENV{TESSMOOR_CCACHE_DIR}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_ccache_dir "$ENV{XDG_CACHE_HOME}/tessmoor/ccache")
elseif(DEFINED ENV{HOME})
  set(_ccache_dir "$ENV{HOME}/.cache/tessmoor/ccache")
else()
  return()
endif()

# Probe the folder once: a cache that cannot be written must never fail a build.
set(_probe "${_ccache_dir}/.write-probe")
execute_process(COMMAND "${CMAKE_COMMAND}" -E make_directory "${_ccache_dir}" RESULT_VARIABLE _mkdir ERROR_QUIET)
execute_process(COMMAND "${CMAKE_COMMAND}" -E touch "${_probe}" RESULT_VARIABLE _touch ERROR_QUIET)
if(NOT _mkdir EQUAL 0 OR NOT _touch EQUAL 0)
  message(STATUS "ccache: ${_ccache_dir} cannot be written; building without the compiler cache")
  return()
endif()
file(REMOVE "${_probe}")

set(_launcher "${CMAKE_BINARY_DIR}/ccache-launcher")
file(CONFIGURE OUTPUT "${_launcher}" CONTENT [=[#!/bin/sh
# Written by CMake: compiles through ccache with the project's cache settings.
CCACHE_DIR='@_ccache_dir@'
CCACHE_BASEDIR='@CMAKE_SOURCE_DIR@'
CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-4G}
CCACHE_NOHASHDIR=1
CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
export CCACHE_DIR CCACHE_BASEDIR CCACHE_MAXSIZE CCACHE_NOHASHDIR CCACHE_SLOPPINESS
exec '@TESSMOOR_CCACHE_PROGRAM@' "$@"
]=] @ONLY)
file(CHMOD "${_launcher}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
set(CMAKE_CXX_COMPILER_LAUNCHER "${_launcher}")
set(CMAKE_C_COMPILER_LAUNCHER "${_launcher}")
message(STATUS "ccache: compiling through ${TESSMOOR_CCACHE_PROGRAM}, cache in ${_ccache_dir}")
