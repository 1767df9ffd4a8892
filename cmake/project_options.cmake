# Compile options shared by every target of the project.
add_library(project_options INTERFACE)
target_compile_options(project_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers
  # GCC 12 reports a false mismatched new/delete on Asio coroutine frames.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>
  # A batched (unity) compile includes its .cpp files into one generated file, so to GCC each of
  # them reads as a header, and a type of a header that holds a member of a file's anonymous
  # namespace (a coroutine frame of a template instantiated with a file-local lambda, say) looks
  # like a definition that differs between translation units. Here the batch is the one unit that
  # has those types: the warning is false, and it stays on for the files compiled one by one.
  "$<$<AND:$<CXX_COMPILER_ID:GNU>,$<BOOL:$<TARGET_PROPERTY:UNITY_BUILD>>>:-Wno-subobject-linkage>")
target_compile_definitions(project_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE
  BOOST_JSON_NO_LIB BOOST_URL_NO_LIB)
if(TAVREN_SANITIZE)
  # Every undefined-behaviour check but three that cost most of its compile time: the dynamic
  # type of a polymorphic object (a quarter of a sanitized build's compile by itself), and a check
  # of every pointer use for null and for alignment (another sixth to a third per file). A null
  # dereference still stops the program with the address checker's report and stack; the use of
  # a destroyed object is still found; a cast to the wrong derived type and a misaligned access,
  # which this processor tolerates, go unseen.
  # A target with the property TAVREN_UNCHECKED_COMPILE compiles its own files without the
  # checks (and links with the runtimes the checked libraries need).
  # The address checks are calls into the runtime rather than code inlined at every access: the
  # same checks, with less code to compile (a tenth of a test batch's compile time).
  set(tavren_sanitize_flags -fsanitize=address,undefined -fno-sanitize=vptr,null,alignment -fno-sanitize-recover=undefined
      --param=asan-instrumentation-with-call-threshold=0)
  target_compile_options(project_options INTERFACE -fno-omit-frame-pointer
    "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:TAVREN_UNCHECKED_COMPILE>>>:${tavren_sanitize_flags}>")
  target_link_options(project_options INTERFACE -fsanitize=address,undefined)
  # The sanitized programs are tests and examples, started about a thousand times a run: without
  # position independence a start skips relocating the whole program and costs half the CPU.
  target_link_options(project_options INTERFACE -no-pie)
endif()
if(TAVREN_TSAN)
  # Asio fences its handlers with standalone fences, which ThreadSanitizer does not model; the
  # warning repeats in every file (the one report it leads to is suppressed in the test preset).
  target_compile_options(project_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  target_link_options(project_options INTERFACE -fsanitize=thread)
endif()
