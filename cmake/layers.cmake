# tavren_add_layer(<target> DIR <dir> [DEPS <targets...>] [TEST_DEPS <targets...>])
#
# One static library per layer folder: every *.cpp below DIR except *_test.cpp. The tests of the
# folder (every *_test.cpp below it) become one test binary, <target>_tests, whose cases ctest runs
# one by one. New files are picked up on the next configure (CONFIGURE_DEPENDS).
function(tavren_add_layer TARGET)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  set(lib_sources "")
  set(test_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources "${src}")
    else()
      list(APPEND lib_sources "${src}")
    endif()
  endforeach()

  if(lib_sources)
    add_library(${TARGET} STATIC ${lib_sources})
    target_include_directories(${TARGET} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${TARGET} PUBLIC ${ARG_DEPS} PRIVATE project_options)
  else()
    add_library(${TARGET} INTERFACE)
    target_include_directories(${TARGET} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${TARGET} INTERFACE ${ARG_DEPS})
  endif()

  if(test_sources AND TAVREN_BUILD_TESTS)
    tavren_add_test(NAME ${TARGET}_tests SOURCES ${test_sources} LIBS ${TARGET} ${ARG_TEST_DEPS})
  endif()
endfunction()
