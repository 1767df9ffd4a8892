// The options jemalloc takes in the programs this tree builds with it (see allocator.cmake). It
// reads them from this symbol as it starts; MALLOC_CONF in the environment comes after it and
// overrides it option by option.
//
// background_thread:true: threads of the allocator's own give the pages freed by the program back
// to the system once they have stayed unused for the decay time, while the program is idle too.
// Without them a thread's freed pages go back only as that thread goes on allocating: a served
// agent that has answered a few large tasks keeps, on each io thread that served one, the pages
// of the task's short-lived copies until a new task reaches that thread. jemalloc turns them off
// in a child made with fork(): a program that forks and goes on in the child turns them on there
// (README.md has the call, jemalloc_options_test.cpp checks it). None of this tree's programs
// does: they start their helpers with posix_spawn, and the child runs a program of its own.
//
// dirty_decay_ms:5000: half the default. A background thread that finds few pages to give back
// sleeps for a whole decay time before it looks again, so a page may stay up to two decay times:
// with this one, what an idle server no longer uses is back within ten seconds.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:5000";
}
