# Read by ctest: the entries of the unit tests of TEST_EXECUTABLE (from its
# --gtest_list_tests), each running cases in one process from WORKING_DIRECTORY:
# consecutive short suites share an entry of up to CASES_PER_ENTRY cases ("A+B+C"; a
# process start costs up to a second under the sanitizers); a suite of more cases is cut
# into gtest shards of about that many ("Suite#1", "Suite#2", ...); a suite named in
# PER_CASE gets one entry per case.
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

# The suites in their order, with their cases.
set(suites "")
set(suite "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+)\\.( .*)?$")
    # "Suite." or "Prefix/Suite.  # TypeParam = ..."
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set("cases_${suite}" "")
  elseif(suite AND line MATCHES "^  ([^ ]+)")
    # "  Case" or "  Case/0  # GetParam() = ..."
    list(APPEND "cases_${suite}" "${CMAKE_MATCH_1}")
  endif()
endforeach()

function(add_entry name filter environment)
  add_test("${name}" "${TEST_EXECUTABLE}" "--gtest_filter=${filter}")
  set_tests_properties("${name}" PROPERTIES WORKING_DIRECTORY "${WORKING_DIRECTORY}")
  if(environment)
    set_tests_properties("${name}" PROPERTIES ENVIRONMENT "${environment}")
  endif()
endfunction()

# The suites gathered so far for one shared entry, and their number of cases.
set(pack "")
set(packed 0)
macro(flush_pack)
  if(pack)
    string(REPLACE ";" "+" name "${pack}")
    list(TRANSFORM pack APPEND ".*")
    string(REPLACE ";" ":" filter "${pack}")
    add_entry("${name}" "${filter}" "")
  endif()
  set(pack "")
  set(packed 0)
endmacro()

foreach(suite IN LISTS suites)
  list(LENGTH "cases_${suite}" count)
  if(suite IN_LIST PER_CASE)
    foreach(case IN LISTS "cases_${suite}")
      add_entry("${suite}.${case}" "${suite}.${case}" "")
    endforeach()
  elseif(count LESS_EQUAL CASES_PER_ENTRY)
    math(EXPR after "${packed} + ${count}")
    if(after GREATER CASES_PER_ENTRY)
      flush_pack()
    endif()
    list(APPEND pack "${suite}")
    math(EXPR packed "${packed} + ${count}")
  else()
    math(EXPR shards "(${count} + ${CASES_PER_ENTRY} - 1) / ${CASES_PER_ENTRY}")
    math(EXPR last "${shards} - 1")
    foreach(index RANGE ${last})
      math(EXPR number "${index} + 1")
      add_entry("${suite}#${number}" "${suite}.*" "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}")
    endforeach()
  endif()
endforeach()
flush_pack()
