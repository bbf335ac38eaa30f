# Dependencies of the Windows cross build. Debian packages Boost, {fmt} and GoogleTest for the
# build machine only, but what the agent uses of them is headers (Boost.Asio, {fmt} in its
# header-only mode), one source file (Boost.JSON) or plain sources (GoogleTest), so the cross
# compiler builds them from the machine's copies. A directory of links exposes just those
# header trees, never the rest of /usr/include.
set(KELTO_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${KELTO_HOST_HEADERS})
foreach(tree boost fmt libssh)
  if(NOT EXISTS ${KELTO_HOST_HEADERS}/${tree})
    file(CREATE_LINK /usr/include/${tree} ${KELTO_HOST_HEADERS}/${tree} SYMBOLIC)
  endif()
endforeach()

add_library(kelto_boost_headers INTERFACE)
target_include_directories(kelto_boost_headers SYSTEM INTERFACE ${KELTO_HOST_HEADERS})
target_link_libraries(kelto_boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS kelto_boost_headers)

add_library(kelto_boost_json STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_json.cpp)
target_link_libraries(kelto_boost_json PUBLIC kelto_boost_headers)
add_library(Boost::json ALIAS kelto_boost_json)

add_library(kelto_fmt INTERFACE)
target_include_directories(kelto_fmt SYSTEM INTERFACE ${KELTO_HOST_HEADERS})
target_compile_definitions(kelto_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS kelto_fmt)

# libssh's headers only: the platform halves of the session package are compiled (not linked)
# here, as libssh itself is not available for mingw-w64.
add_library(kelto_libssh_headers INTERFACE)
target_include_directories(kelto_libssh_headers SYSTEM INTERFACE ${KELTO_HOST_HEADERS})

set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# Test discovery runs the test programs under wine while building, several at once: the wine
# prefix is made here, once, rather than by whichever of them comes first.
if(NOT EXISTS ${CMAKE_BINARY_DIR}/wineprefix/system.reg)
  execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot --init
                  RESULT_VARIABLE wineboot_status OUTPUT_QUIET ERROR_QUIET)
  if(NOT wineboot_status EQUAL 0)
    message(FATAL_ERROR "could not make a wine prefix in ${CMAKE_BINARY_DIR}/wineprefix")
  endif()
endif()
