// Linked into each example program that serves until SIGINT or SIGTERM (see
// examples/CMakeLists.txt): it takes the stop signals over at the first moment a program can,
// before its own initialisation and its main run. A stop in its first moments (a Ctrl-C just
// after it was started, a script that starts it in the background and stops it at once) then
// neither ends it by the signal's default action nor is lost to the SIGINT ignored that a
// background job inherits: it is kept, and the server stops as soon as it serves. Only the
// system's loading of the program and its libraries comes before, out of any program's reach.
#include "host/stop_signals.hpp"

namespace {

// 101: the first priority open to a program, before every initialiser of its own. The object is
// kept for the whole life of the process, its exit included: the frames take the signals again
// in objects that nest in it, and a repeat of the stop that comes as the program ends is still
// the same stop, never the default action.
__attribute__((constructor(101))) void take_stop_signals_at_start() {
  static host::StopSignals* const taken = new host::StopSignals();
  (void)taken;
}

}  // namespace
