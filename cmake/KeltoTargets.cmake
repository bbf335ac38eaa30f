# kelto_library(<name> SOURCES ... DEPS ...): one static library per package.
function(kelto_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# kelto_test(<name> SOURCES ... DEPS ...): a GoogleTest binary registered with CTest.
function(kelto_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kelto_test_support GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endfunction()

# kelto_go_program(<name> DIR <dir>): a Go program built offline in GOPATH mode against
# Debian's Go packages (/usr/share/gocode), into bin/<name>. GOCACHE lives in the build tree, as
# HOME may be unset or read-only in CI; GOPROXY=off makes any fetch fail instead of going online.
function(kelto_go_program name)
  cmake_parse_arguments(ARG "" "DIR" "" ${ARGN})
  find_program(GO_EXECUTABLE go REQUIRED)
  file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIR}/*.go)
  list(FILTER sources EXCLUDE REGEX "_test\\.go$")
  set(binary ${CMAKE_BINARY_DIR}/bin/${name})
  add_custom_command(
    OUTPUT ${binary}
    COMMAND ${CMAKE_COMMAND} -E env
      GO111MODULE=off
      GOPATH=/usr/share/gocode
      GOCACHE=${CMAKE_CURRENT_BINARY_DIR}/gocache
      GOFLAGS=
      GOPROXY=off
      CGO_ENABLED=0
      ${GO_EXECUTABLE} build -o ${binary} .
    WORKING_DIRECTORY ${ARG_DIR}
    DEPENDS ${sources}
    COMMENT "Building ${name} (Go)"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${binary})
endfunction()
