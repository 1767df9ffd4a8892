# tavren_add_layer(<target> DIR <dir> [DEPS <targets...>] [TEST_DEPS <targets...>] [TESTS_PER_DIR])
#
# One static library per layer folder: every *.cpp below DIR except *_test.cpp. The tests of the
# folder (every *_test.cpp below it) become one test binary, <target>_tests, whose cases ctest runs
# one by one. With TESTS_PER_DIR each sub-folder gets a test binary of its own
# (<target>_<sub_folder>_tests), so a large layer relinks and reruns only the part that changed.
# New files are picked up on the next configure (CONFIGURE_DEPENDS).
# Every build compiles a layer's files sixteen to a unit, in the same batches: a library file's
# compile time is mostly reading the headers it shares with the others (the libraries under
# ThreadSanitizer: 485 s of CPU in batches of eight, about 300 in batches of sixteen), and what
# one build links another links too (an inline function or a template defined in one file and
# used in another links in a batch and fails without one). Names with internal linkage must then
# be unique within the layer. Only the standalone check compiles the files one by one.
option(TAVREN_UNITY_LIBS "Compile the files of each layer library in batches of sixteen" ON)
set(TAVREN_LIB_BATCH_SIZE 16)

function(tavren_add_layer TARGET)
  cmake_parse_arguments(ARG "TESTS_PER_DIR" "DIR" "DEPS;TEST_DEPS" ${ARGN})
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

  # Installed, the headers of src/ sit below include/tavren_agents (see install.cmake).
  set(include_dirs "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>" "$<INSTALL_INTERFACE:include/tavren_agents>")
  if(lib_sources)
    add_library(${TARGET} STATIC ${lib_sources})
    target_include_directories(${TARGET} PUBLIC ${include_dirs})
    target_link_libraries(${TARGET} PUBLIC ${ARG_DEPS} PRIVATE $<BUILD_INTERFACE:project_options>)
    # A layer names its own files relative to the source tree where it reports them (a warning's
    # origin: "src/host/warnings.cpp"), never by a folder of the machine that built it; the
    # warnings also tell the library's files from an application's by that name. The compiler is
    # given the files by absolute paths, or, through the compiler cache, relative to the build
    # folder: both forms are mapped.
    file(RELATIVE_PATH tree_from_build "${CMAKE_BINARY_DIR}" "${PROJECT_SOURCE_DIR}")
    string(REGEX REPLACE "/$" "" tree_from_build "${tree_from_build}")
    target_compile_options(${TARGET} PRIVATE "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/="
      $<$<BOOL:${tree_from_build}>:-fmacro-prefix-map=${tree_from_build}/=>)
    # The batch size is kept on the target in every build: the standalone check leaves out the
    # files that a batch compiles first, that is on their own (see standalone_check.cmake).
    set_target_properties(${TARGET} PROPERTIES TAVREN_BATCH_SIZE ${TAVREN_LIB_BATCH_SIZE})
    if(TAVREN_UNITY_LIBS)
      set_target_properties(${TARGET} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TAVREN_LIB_BATCH_SIZE})
    endif()
  else()
    add_library(${TARGET} INTERFACE)
    target_include_directories(${TARGET} INTERFACE ${include_dirs})
    target_link_libraries(${TARGET} INTERFACE ${ARG_DEPS})
  endif()

  # The library's layers under the names the installed package gives them, so that a project
  # adding this tree and one using the package link the same names.
  string(FIND "${ARG_DIR}/" "${PROJECT_SOURCE_DIR}/src/" in_src)
  if(in_src EQUAL 0)
    add_library(tavren_agents::${TARGET} ALIAS ${TARGET})
  endif()

  if(NOT test_sources OR NOT TAVREN_BUILD_TESTS)
    return()
  endif()
  if(NOT ARG_TESTS_PER_DIR)
    tavren_add_test(NAME ${TARGET}_tests SOURCES ${test_sources} LIBS ${TARGET} ${ARG_TEST_DEPS})
    return()
  endif()
  set(groups "")
  foreach(src IN LISTS test_sources)
    get_filename_component(dir "${src}" DIRECTORY)
    file(RELATIVE_PATH rel "${ARG_DIR}" "${dir}")
    string(REPLACE "/" "_" group "${rel}")
    if(group STREQUAL "")
      set(group "root")
    endif()
    list(APPEND groups "${group}")
    list(APPEND "sources_${group}" "${src}")
  endforeach()
  list(REMOVE_DUPLICATES groups)
  foreach(group IN LISTS groups)
    tavren_add_test(NAME ${TARGET}_${group}_tests SOURCES ${sources_${group}} LIBS ${TARGET} ${ARG_TEST_DEPS})
  endforeach()
endfunction()
