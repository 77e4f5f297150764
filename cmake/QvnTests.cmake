# qvn_add_tests(LABEL <unit|integration> LIBS <libs...>)
# Makes one GoogleTest program per *_test.cc in the calling folder; every
# test case it holds is registered with ctest under the given label, except
# the disabled ones (DISABLED_...): those are the helper processes tests start
# (a program running one of its own disabled tests), not tests of their own.
function(qvn_add_tests)
  cmake_parse_arguments(ARG "" "LABEL" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  foreach(source IN LISTS sources)
    get_filename_component(name ${source} NAME_WE)
    get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    set(target ${folder}_${name})
    add_executable(${target} ${source})
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${target} PRIVATE qvn_test_support ${ARG_LIBS} GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_FILTER "-*DISABLED_*"
      PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 300)
  endforeach()
endfunction()
