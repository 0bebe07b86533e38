# Helpers that keep each module's build in its own target, so that one module can be
# built and tested without the others: `ninja test_core_frame`.

# mirevo_module(<name> DIR <dir> [DEPS <targets>...])
# A static library of every .cpp file in <dir>; the repository root is the include root.
function(mirevo_module name)
  cmake_parse_arguments(M "" "DIR" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${M_DIR}/*.cpp")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC ${M_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# Every test is bounded, so that a hang fails within minutes instead of at CI's limit: a
# GoogleTest case gets MIREVO_TEST_TIMEOUT seconds, and mirevo_default_test_timeouts() gives
# it to each test of a directory that add_test registered without a TIMEOUT of its own.
# tools/test.sh passes the same figure to ctest for anything else. A test that needs more says
# why beside its TIMEOUT.
set(MIREVO_TEST_TIMEOUT 120)

function(mirevo_default_test_timeouts)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} TIMEOUT timeout)
    if(NOT timeout)
      set_tests_properties(${test} PROPERTIES TIMEOUT ${MIREVO_TEST_TIMEOUT})
    endif()
  endforeach()
endfunction()

# mirevo_test(<name> DIR <dir> [DEPS <targets>...] [TIMEOUT <seconds per case>]
#             [CHILD_CASES <gtest filter>])
# One GoogleTest executable of every .cpp file in <dir>, registered with CTest, each case
# as a test of its own. A case that skips (GTEST_SKIP) shows as skipped; tools/test.sh fails
# the run unless tools/skips.sh names the skip and its condition holds on the machine.
# CHILD_CASES: the cases that run only as a child process that another case starts (with
# --gtest_filter); they are not registered. LONG_CASES and LONG_TIMEOUT: cases (a gtest
# filter, ':' between patterns) that need more than TIMEOUT, and their limit; say why beside.
function(mirevo_test name)
  cmake_parse_arguments(T "" "DIR;TIMEOUT;CHILD_CASES;LONG_CASES;LONG_TIMEOUT" "DEPS" ${ARGN})
  set(left_out)
  if(T_CHILD_CASES)
    list(APPEND left_out ${T_CHILD_CASES})
  endif()
  if(T_LONG_CASES)
    list(APPEND left_out ${T_LONG_CASES})
  endif()
  set(filter)
  if(left_out)
    list(JOIN left_out ":" left_out)
    set(filter TEST_FILTER "-${left_out}")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${MIREVO_TEST_TIMEOUT})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${T_DIR}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE MIREVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${filter}
                       PROPERTIES ENVIRONMENT "MIREVO_SOURCE_DIR=${PROJECT_SOURCE_DIR}" TIMEOUT ${T_TIMEOUT})
  if(T_LONG_CASES)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "${T_LONG_CASES}"
                         PROPERTIES ENVIRONMENT "MIREVO_SOURCE_DIR=${PROJECT_SOURCE_DIR}" TIMEOUT ${T_LONG_TIMEOUT})
  endif()
endfunction()

# mirevo_fuzzer(<name> SOURCE <file> DEPS <targets>...)
function(mirevo_fuzzer name)
  cmake_parse_arguments(F "" "SOURCE" "DEPS" ${ARGN})
  # SOURCE is given from the repository root (fuzz/fuzz_<name>.cpp), like the other helpers' paths.
  set(source "${F_SOURCE}")
  if(NOT IS_ABSOLUTE "${source}" AND EXISTS "${PROJECT_SOURCE_DIR}/${source}")
    set(source "${PROJECT_SOURCE_DIR}/${source}")
  endif()
  add_executable(${name} "${source}")
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
