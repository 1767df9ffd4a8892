// The options jemalloc takes in the programs this tree builds with it (see allocator.cmake). It
// reads them from this symbol as it starts; MALLOC_CONF in the environment comes after it and
// overrides it option by option.
//
// background_thread:true: threads of the allocator's own give the pages freed by the program back
// to the system once they have stayed unused for the decay time (10 s), while the program is idle
// too. Without them a thread's freed pages go back only as that thread goes on allocating: a
// served agent that has answered a few large tasks keeps, on each io thread that served one, the
// pages of the task's short-lived copies until a new task reaches that thread.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true";
}
