# The memory allocator of the programs this project builds (examples, tools, benchmarks):
# tavren_allocator is an interface target they link. The libraries never link it, and neither
# does the installed package: an application chooses its own allocator (see README.md).
#
# jemalloc by default: measured on the served agent and the HTTP benchmarks, it costs the agent
# server about a fifth less CPU per streamed task than the system's allocator, with a few and with
# a thousand concurrent streams; mimalloc did no better than the system's.
# The sanitizers replace the allocator with their own, so with them the default is the system's.
if(TAVREN_SANITIZE OR TAVREN_TSAN)
  set(tavren_default_allocator system)
else()
  set(tavren_default_allocator jemalloc)
endif()
set(TAVREN_ALLOCATOR "${tavren_default_allocator}" CACHE STRING
    "Allocator linked into the example, tool and benchmark programs: system, jemalloc or mimalloc")
set_property(CACHE TAVREN_ALLOCATOR PROPERTY STRINGS system jemalloc mimalloc)

add_library(tavren_allocator INTERFACE)
if(TAVREN_ALLOCATOR STREQUAL "system")
  # Nothing to link.
elseif(TAVREN_ALLOCATOR STREQUAL "jemalloc" OR TAVREN_ALLOCATOR STREQUAL "mimalloc")
  if(TAVREN_SANITIZE OR TAVREN_TSAN)
    message(FATAL_ERROR "TAVREN_ALLOCATOR=${TAVREN_ALLOCATOR} cannot be used with a sanitizer, which brings its own "
                        "allocator: configure with -DTAVREN_ALLOCATOR=system")
  endif()
  find_library(TAVREN_${TAVREN_ALLOCATOR}_LIBRARY NAMES ${TAVREN_ALLOCATOR})
  if(NOT TAVREN_${TAVREN_ALLOCATOR}_LIBRARY)
    message(FATAL_ERROR "TAVREN_ALLOCATOR=${TAVREN_ALLOCATOR}: lib${TAVREN_ALLOCATOR} is not installed (scripts/setup "
                        "installs it), or configure with -DTAVREN_ALLOCATOR=system")
  endif()
  # Linked as a shared library ahead of the C library, its malloc and free serve the whole
  # process, the other shared libraries included.
  target_link_libraries(tavren_allocator INTERFACE "${TAVREN_${TAVREN_ALLOCATOR}_LIBRARY}")
  if(TAVREN_ALLOCATOR STREQUAL "jemalloc")
    # Its options (jemalloc_options.cpp): an object of every program, which jemalloc finds by name.
    add_library(tavren_jemalloc_options OBJECT "${CMAKE_CURRENT_LIST_DIR}/jemalloc_options.cpp")
    target_link_libraries(tavren_jemalloc_options PRIVATE project_options)
    target_link_libraries(tavren_allocator INTERFACE tavren_jemalloc_options
                          "$<TARGET_OBJECTS:tavren_jemalloc_options>")
  endif()
else()
  message(FATAL_ERROR "TAVREN_ALLOCATOR must be system, jemalloc or mimalloc, not '${TAVREN_ALLOCATOR}'")
endif()
