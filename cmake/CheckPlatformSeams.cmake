cmake_minimum_required(VERSION 3.25)
# The cross build's check of the platform seams (run with cmake -P, SOURCE_DIR and BINARY_DIR
# set):
# - every *_windows.cpp of the tree was compiled by this build, so none is left unchecked;
# - nothing outside the Windows halves and agent/base/platform.h tests for _WIN32.
file(GLOB_RECURSE halves RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/agent/*_windows.cpp
     ${SOURCE_DIR}/tests/*_windows.cpp)
file(GLOB_RECURSE objects RELATIVE ${BINARY_DIR} ${BINARY_DIR}/agent/*_windows.cpp.obj
     ${BINARY_DIR}/tests/*_windows.cpp.obj ${BINARY_DIR}/CMakeFiles/*_windows.cpp.obj)
set(missing "")
foreach(half IN LISTS halves)
  get_filename_component(name ${half} NAME)
  set(found FALSE)
  foreach(object IN LISTS objects)
    if(object MATCHES "/${name}\\.obj$")
      set(found TRUE)
    endif()
  endforeach()
  if(NOT found)
    list(APPEND missing ${half})
  endif()
endforeach()
list(LENGTH halves count)
if(missing)
  message(FATAL_ERROR "Windows halves not compiled by this build: ${missing}")
endif()
message(STATUS "${count} Windows halves compiled")

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/agent/*.cpp ${SOURCE_DIR}/agent/*.h
     ${SOURCE_DIR}/tests/*.cpp ${SOURCE_DIR}/tests/*.h ${SOURCE_DIR}/yamux/*.cpp
     ${SOURCE_DIR}/yamux/*.h ${SOURCE_DIR}/tunnelwire/*.cpp ${SOURCE_DIR}/tunnelwire/*.h
     ${SOURCE_DIR}/bench/*.cpp ${SOURCE_DIR}/bench/*.h)
set(offenders "")
foreach(source IN LISTS sources)
  if(source MATCHES "_windows(_test)?\\.cpp$" OR source STREQUAL "agent/base/platform.h"
     OR source STREQUAL "agent/base/win32.h")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${source} hits REGEX "_WIN32")
  if(hits)
    list(APPEND offenders ${source})
  endif()
endforeach()
if(offenders)
  message(FATAL_ERROR "_WIN32 tested outside the Windows halves and platform.h: ${offenders}")
endif()
