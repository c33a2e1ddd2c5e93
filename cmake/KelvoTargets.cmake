# kelvo_library(NAME DEPS ...): the package in this folder as the static library
# kelvo_NAME; sources ending in _darwin.cpp build only on macOS, _linux.cpp only on Linux.
function(kelvo_library name)
  cmake_parse_arguments(K "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(APPLE)
    list(FILTER srcs EXCLUDE REGEX "_linux\\.cpp$")
  else()
    list(FILTER srcs EXCLUDE REGEX "_darwin\\.cpp$")
  endif()
  if(srcs)
    add_library(kelvo_${name} STATIC ${srcs})
    target_include_directories(kelvo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kelvo_${name} PUBLIC ${K_DEPS})
  else()
    # Headers only so far.
    add_library(kelvo_${name} INTERFACE)
    target_include_directories(kelvo_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kelvo_${name} INTERFACE ${K_DEPS})
  endif()
endfunction()

# kelvo_test(NAME DEPS ... [LABELS ...] [TIMEOUT s]): the GoogleTest files in this folder
# as test_NAME, each test case registered with CTest.
function(kelvo_test name)
  cmake_parse_arguments(K "" "TIMEOUT" "DEPS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  # Every test program ignores SIGPIPE, as every program's main does.
  add_executable(test_${name} ${srcs} ${PROJECT_SOURCE_DIR}/tests/support/ignore_sigpipe.cpp)
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${K_DEPS} kelvo_testsupport GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE KELVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                  KELVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT K_TIMEOUT)
    set(K_TIMEOUT 300)
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${name};${K_LABELS}" TIMEOUT ${K_TIMEOUT})
endfunction()
