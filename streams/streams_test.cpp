/*
 * Checks the filling of closed descriptors in forked children, which report through their exit
 * status, and the terminal query against a pipe, a pseudo-terminal and an invalid descriptor.
 */
#include "streams/streams.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace circle::streams {
namespace {

// What a child that closed `closed` and then opened the standard streams found, as its exit
// status: 0 when every closed one is now /dev/null and the next descriptor opened is above 2.
int opened_in_child(const std::vector<int>& closed) {
  // Descriptors are closed in a child, so the test runner keeps its own; _exit() skips the exit
  // handlers and buffered output inherited from it.
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const int fd : closed) {
      ::close(fd);
    }
    if (!open_standard_streams()) {
      ::_exit(1);
    }
    struct stat null {};
    if (::stat("/dev/null", &null) != 0) {
      ::_exit(2);
    }
    for (const int fd : closed) {
      struct stat found {};
      // Equal device numbers show that the descriptor refers to the null device.
      if (::fstat(fd, &found) != 0 || found.st_rdev != null.st_rdev) {
        ::_exit(3);
      }
    }
    ::_exit(::open("/dev/null", O_RDONLY) > 2 ? 0 : 4);
  }
  int status = 0;
  // A failed fork or wait, or a child ended by a signal, gives -1, distinct from the child's own 0
  // to 4.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

TEST(OpenStandardStreams, PutsDevNullOntoEveryClosedOne) {
  const std::vector<std::vector<int>> cases = {{}, {0}, {1}, {2}, {1, 2}, {0, 2}, {0, 1, 2}};
  for (const std::vector<int>& closed : cases) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    EXPECT_EQ(opened_in_child(closed), 0);
  }
}

TEST(IsTerminal, TellsATerminalFromAPipe) {
  int pipe_ends[2] = {-1, -1};
  ASSERT_EQ(::pipe(pipe_ends), 0);
  EXPECT_FALSE(is_terminal(pipe_ends[1]));
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);

  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // This side can be opened only once unlockpt() has succeeded; O_NOCTTY keeps it from becoming
  // the controlling terminal.
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  EXPECT_TRUE(is_terminal(terminal));
  ::close(terminal);
  ::close(master);
  EXPECT_FALSE(is_terminal(-1));
}

}  // namespace
}  // namespace circle::streams
