// The allocator setting of the programs this tree builds with jemalloc, as a forked child that
// goes on as the program (a daemon, a pre-forked worker) meets it: jemalloc turns its background
// threads off in the child, and the call README.md gives turns them on again.
#include <fcntl.h>
#include <jemalloc/jemalloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

bool background_threads_on() {
  bool on = false;
  size_t size = sizeof on;
  return mallctl("background_thread", &on, &size, nullptr, 0) == 0 && on;
}

TEST(JemallocOptions, AForkedChildTurnsTheBackgroundThreadsBackOn) {
  ASSERT_TRUE(background_threads_on()) << "the program's own setting (malloc_conf) did not take";
  int told[2];
  ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // What the child finds, then what it has after the call.
    char seen[2] = {background_threads_on() ? '1' : '0', '0'};
    bool on = true;
    mallctl("background_thread", nullptr, nullptr, &on, sizeof on);
    seen[1] = background_threads_on() ? '1' : '0';
    _exit(::write(told[1], seen, sizeof seen) == sizeof seen ? 0 : 1);
  }
  ::close(told[1]);
  char seen[2] = {'?', '?'};
  const ssize_t got = ::read(told[0], seen, sizeof seen);
  ::close(told[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(got, 2);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Off until the call: were jemalloc ever to keep them on, README.md would say too much.
  EXPECT_EQ(seen[0], '0');
  EXPECT_EQ(seen[1], '1');
}

}  // namespace
