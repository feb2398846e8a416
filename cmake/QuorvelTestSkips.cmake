# Tests that cannot run here (no root, no private mount namespace) say so,
# and ctest reports them as skipped, not failed:
#   - a script prints "skipped: REASON" and exits 77;
#   - a pytest file all of whose cases skipped ends "N skipped in ..."; pytest
#     lists every skipped case with its reason (-rs);
#   - a Google Test case calls GTEST_SKIP() << REASON (gtest_discover_tests
#     marks those itself).
# scripts/test gathers the reasons. A directory that adds tests with
# add_test() calls quorvel_report_skips() after the last one: CMake sets a
# test's properties only from the directory that added it.
function(quorvel_report_skips)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} SKIP_REGULAR_EXPRESSION own_expression)
    if(NOT own_expression)
      set_tests_properties(${test} PROPERTIES SKIP_REGULAR_EXPRESSION "(^|\n)[0-9]+ skipped in [0-9.]+s")
    endif()
    set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE 77)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "PYTEST_ADDOPTS=-rs")
  endforeach()
endfunction()
