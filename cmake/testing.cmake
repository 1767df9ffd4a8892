# tavren_add_test(NAME <name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One test binary per module; its cases are registered with ctest one by one.
include(GoogleTest)
function(tavren_add_test)
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT TAVREN_BUILD_TESTS)
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main project_options)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # Suites named *Concurrency* check code that runs on several threads at once; they carry the
  # label `concurrency`, which the ThreadSanitizer run selects.
  gtest_discover_tests(${ARG_NAME}
    DISCOVERY_TIMEOUT 60
    TEST_FILTER "-*Concurrency*.*"
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
  set(concurrency_labels ${ARG_LABELS} concurrency)
  gtest_discover_tests(${ARG_NAME}
    DISCOVERY_TIMEOUT 60
    TEST_FILTER "*Concurrency*.*"
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${concurrency_labels}")
endfunction()
