# Compiler cache and linker, chosen for build time. Only when this tree is the top-level project:
# a project that adds it keeps its own choices.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

# ccache, with paths hashed relative to the source tree so that a clone in another folder hits
# the cache another clone filled. An outer CMAKE_CXX_COMPILER_LAUNCHER wins.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  # The sloppiness lets it cache the files compiled with a precompiled header (the examples').
  set(CMAKE_CXX_COMPILER_LAUNCHER env "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}" CCACHE_NOHASHDIR=true
      CCACHE_SLOPPINESS=pch_defines,time_macros "${CCACHE_PROGRAM}")
  # A precompiled header names the headers it was made of by their absolute paths, and the
  # compiler looks at those files again when a file that uses it includes them: made from
  # another clone, it would stand for that clone's headers, changed or gone since (redefinition
  # errors). The targets with a precompiled header take this launcher, which hits only the
  # cache this tree filled.
  set(TAVREN_THIS_TREE_COMPILER_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros "${CCACHE_PROGRAM}")
endif()

# The fastest linker present: linking the test binaries and example programs against the whole
# static library is a good part of a build. TAVREN_LINKER=default keeps the compiler's own.
set(TAVREN_LINKER "auto" CACHE STRING "Linker: auto (mold, else lld, else the default), mold, lld or default")
set(tavren_linker "")
if(TAVREN_LINKER STREQUAL "auto")
  foreach(candidate mold lld)
    include(CheckCXXSourceCompiles)
    set(CMAKE_REQUIRED_LINK_OPTIONS "-fuse-ld=${candidate}")
    check_cxx_source_compiles("int main() { return 0; }" TAVREN_HAS_LINKER_${candidate})
    unset(CMAKE_REQUIRED_LINK_OPTIONS)
    if(TAVREN_HAS_LINKER_${candidate})
      set(tavren_linker "${candidate}")
      break()
    endif()
  endforeach()
elseif(NOT TAVREN_LINKER STREQUAL "default")
  set(tavren_linker "${TAVREN_LINKER}")
endif()
if(tavren_linker)
  message(STATUS "Linker: ${tavren_linker}")
  add_link_options("-fuse-ld=${tavren_linker}")
  # One thread per link: the build already runs a job per core, and a link spreading over every
  # core as well spent about six times the CPU (17.7 s against 3.0 s for the agent tests under
  # ASan) to end half a second sooner.
  add_link_options("-Wl,--threads=1")
endif()
