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

# Go builds offline in GOPATH mode against Debian's Go packages (/usr/share/gocode). GOCACHE lives
# in the build tree, as HOME may be unset or read-only in CI; GOPROXY=off makes any fetch fail
# instead of going online.
set(KELTO_GO_ENV GO111MODULE=off GOPATH=/usr/share/gocode GOFLAGS= GOPROXY=off CGO_ENABLED=0)

# kelto_go_program(<name> DIR <dir>): a Go program built into bin/<name>.
function(kelto_go_program name)
  cmake_parse_arguments(ARG "" "DIR" "" ${ARGN})
  find_program(GO_EXECUTABLE go REQUIRED)
  file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIR}/*.go)
  list(FILTER sources EXCLUDE REGEX "_test\\.go$")
  set(binary ${CMAKE_BINARY_DIR}/bin/${name})
  add_custom_command(
    OUTPUT ${binary}
    COMMAND ${CMAKE_COMMAND} -E env ${KELTO_GO_ENV} GOCACHE=${CMAKE_CURRENT_BINARY_DIR}/gocache
      ${GO_EXECUTABLE} build -o ${binary} .
    WORKING_DIRECTORY ${ARG_DIR}
    DEPENDS ${sources}
    COMMENT "Building ${name} (Go)"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${binary})
endfunction()

# kelto_go_test(<name> DIR <dir>): the Go tests of <dir>, run by CTest with the build's environment.
function(kelto_go_test name)
  cmake_parse_arguments(ARG "" "DIR" "" ${ARGN})
  find_program(GO_EXECUTABLE go REQUIRED)
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -E env ${KELTO_GO_ENV} GOCACHE=${CMAKE_CURRENT_BINARY_DIR}/gocache
      ${GO_EXECUTABLE} test -count=1 .
    WORKING_DIRECTORY ${ARG_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()
