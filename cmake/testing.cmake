# tavren_add_test(NAME <name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One test binary per module; its cases are registered with ctest one by one.
include(GoogleTest)
# The test files of one binary share most of their headers and template instances, so every
# build compiles them eight to a unit (about half the CPU of compiling them one by one), in the
# same batches. Names at namespace scope in a test file must then be unique within its binary.
option(TAVREN_UNITY_TESTS "Compile the test files of each test binary in batches of eight" ON)
set(TAVREN_TEST_BATCH_SIZE 8)
function(tavren_add_test)
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT TAVREN_BUILD_TESTS)
    return()
  endif()
  # A test file that holds no test is a helper of the others, and may include system headers
  # that clash with theirs: it compiles on its own. A file with a *Concurrency* suite holds
  # tests of code that runs on several threads at once. A file that registers the binary as a
  # stdio MCP server (MCP_TESTING_SELF_SERVER) serves every file of the binary.
  set(helper_sources "")
  set(concurrency_sources "")
  set(binary_wide_sources "")
  foreach(src IN LISTS ARG_SOURCES)
    file(STRINGS "${src}" test_lines REGEX "^(TEST(_F|_P)?\\(|MCP_TESTING_SELF_SERVER\\(\\);)")
    if(test_lines MATCHES "MCP_TESTING_SELF_SERVER")
      list(APPEND binary_wide_sources "${src}")
    endif()
    if(NOT test_lines MATCHES "TEST(_F|_P)?\\(")
      list(APPEND helper_sources "${src}")
    elseif(test_lines MATCHES "TEST(_F|_P)?\\([A-Za-z0-9_]*Concurrency[A-Za-z0-9_]*,")
      list(APPEND concurrency_sources "${src}")
    endif()
  endforeach()
  # The ThreadSanitizer build runs the concurrency suites alone, so its test binaries are made of
  # the files that hold them, the helpers and what serves the whole binary.
  if(TAVREN_TSAN AND concurrency_sources)
    set(ARG_SOURCES ${concurrency_sources} ${binary_wide_sources} ${helper_sources})
    list(REMOVE_DUPLICATES ARG_SOURCES)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main project_options)
  set_target_properties(${ARG_NAME} PROPERTIES TAVREN_BATCH_SIZE ${TAVREN_TEST_BATCH_SIZE})
  if(helper_sources)
    set_source_files_properties(${helper_sources} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  if(TAVREN_UNITY_TESTS)
    set_target_properties(${ARG_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TAVREN_TEST_BATCH_SIZE})
  endif()
  # A binary with a *Concurrency* suite joins the target `concurrency_tests`, which the
  # ThreadSanitizer preset builds: none of its races goes unchecked for want of being built.
  if(concurrency_sources)
    if(NOT TARGET concurrency_tests)
      add_custom_target(concurrency_tests)
    endif()
    add_dependencies(concurrency_tests ${ARG_NAME})
  endif()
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
