# Read by ctest: one entry per test suite of TEST_EXECUTABLE (from its --gtest_list_tests)
# that runs the suite's cases in one process from WORKING_DIRECTORY; the suites named in
# PER_CASE get one entry per case instead.
cmake_policy(VERSION 3.18)
if(NOT EXISTS "${TEST_EXECUTABLE}")
  add_test(qvagent_unit_tests_NOT_BUILT qvagent_unit_tests_NOT_BUILT)
  return()
endif()
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKING_DIRECTORY}" TIMEOUT 30
                OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${result}):\n${listing}")
endif()

set(suite "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+)\\.( .*)?$")
    # "Suite." or "Prefix/Suite.  # TypeParam = ..."
    set(suite "${CMAKE_MATCH_1}")
    if(NOT suite IN_LIST PER_CASE)
      add_test("${suite}" "${TEST_EXECUTABLE}" "--gtest_filter=${suite}.*")
      set_tests_properties("${suite}" PROPERTIES WORKING_DIRECTORY "${WORKING_DIRECTORY}")
    endif()
  elseif(line MATCHES "^  ([^ ]+)" AND suite IN_LIST PER_CASE)
    # "  Case" or "  Case/0  # GetParam() = ..."
    set(name "${suite}.${CMAKE_MATCH_1}")
    add_test("${name}" "${TEST_EXECUTABLE}" "--gtest_filter=${name}")
    set_tests_properties("${name}" PROPERTIES WORKING_DIRECTORY "${WORKING_DIRECTORY}")
  endif()
endforeach()
