# The standalone check (scripts/check_standalone) proves that every source file compiles on its
# own. Every other build compiles most files behind others: a library's or a test binary's files
# in batches, where a file gets the includes of the files before it, and the example programs over
# a precompiled header of their frame. Some files, though, every build compiles on their own
# already, with nothing before them: the first file of each batch (its unit is that file alone),
# the files a batch leaves out, and the files of targets built without batches or a precompiled
# header. The check leaves those out, since the test command's build (which CI runs next) fails on
# them as plainly; it checks the rest, and the benchmarks, which the test command does not build.
#
# CMake batches a target's C++ sources in the order of the target's source list, leaving out the
# files marked SKIP_UNITY_BUILD_INCLUSION and those with compile options or definitions of their
# own; the batches here are counted the same way.
option(TAVREN_STANDALONE_CHECK "Configure the standalone check: compile only what a build compiles behind other files" OFF)

function(tavren_collect_targets dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    tavren_collect_targets("${sub}" sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Whether a build compiles `src` (of a target in `dir`, batched `batch_size` to a unit) on its
# own; the variable named `position_var` counts the batched files before it and is advanced past it.
function(tavren_compiled_alone_in_batches src dir batch_size position_var out)
  foreach(property SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
    get_property(value SOURCE "${src}" DIRECTORY "${dir}" PROPERTY ${property})
    if(value)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  math(EXPR first "${${position_var}} % ${batch_size}")
  math(EXPR next "${${position_var}} + 1")
  set(${position_var} ${next} PARENT_SCOPE)
  if(first EQUAL 0)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

function(tavren_leave_out_files_compiled_alone_everywhere)
  tavren_collect_targets("${PROJECT_SOURCE_DIR}" targets)
  set(left_out 0)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(precompiled ${target} PRECOMPILE_HEADERS)
    get_target_property(precompiled_from ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    string(FIND "${dir}/" "${PROJECT_SOURCE_DIR}/bench/" in_bench)
    if(precompiled OR precompiled_from OR in_bench EQUAL 0)
      continue()
    endif()
    get_target_property(batch_size ${target} TAVREN_BATCH_SIZE)
    get_target_property(sources ${target} SOURCES)
    set(position 0)
    foreach(src IN LISTS sources)
      if(NOT src MATCHES "\\.(cpp|cc|cxx)$")
        continue()
      endif()
      get_filename_component(src "${src}" ABSOLUTE BASE_DIR "${dir}")
      set(alone TRUE)
      if(batch_size)
        tavren_compiled_alone_in_batches("${src}" "${dir}" ${batch_size} position alone)
      endif()
      if(alone)
        set_source_files_properties("${src}" DIRECTORY "${dir}" PROPERTIES HEADER_FILE_ONLY ON)
        math(EXPR left_out "${left_out} + 1")
      endif()
    endforeach()
  endforeach()
  # scripts/check_standalone says how many it left out.
  file(WRITE "${PROJECT_BINARY_DIR}/compiled_alone_everywhere.txt" "${left_out}\n")
endfunction()
