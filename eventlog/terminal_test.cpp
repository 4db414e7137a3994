// Runs the helper program with its standard output on a pseudo-terminal and on a pipe, to
// show that the process logger picks its mode from what standard output is.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

namespace {

struct Output {
  std::string out;  // standard output (with standard error, on a terminal)
  std::string err;  // standard error, off a terminal
  int status = -1;
};

void run_child(const std::vector<std::string>& environment) {
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const auto& e : environment) {
    envp.push_back(const_cast<char*>(e.c_str()));
  }
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(EVENTLOG_TERMINAL_HELPER), nullptr};
  ::execve(EVENTLOG_TERMINAL_HELPER, argv, envp.data());
  ::_exit(127);
}

// Reads `fd` until the other end is closed (EIO on a terminal's master side).
std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return text;
    }
  }
}

Output on_terminal(const std::vector<std::string>& environment) {
  Output output;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    run_child(environment);
  }
  if (pid < 0) {
    return output;
  }
  output.out = drain(master);
  ::close(master);
  ::waitpid(pid, &output.status, 0);
  return output;
}

Output on_pipes(const std::vector<std::string>& environment) {
  Output output;
  int out[2];
  int err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) {
    return output;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(err[0]);
    run_child(environment);
  }
  ::close(out[1]);
  ::close(err[1]);
  output.out = drain(out[0]);
  output.err = drain(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  ::waitpid(pid, &output.status, 0);
  return output;
}

TEST(Terminal, HappyLayoutWithColoursOnATerminal) {
  const Output output = on_terminal({"TERM=xterm-256color", "TZ=UTC"});
  ASSERT_EQ(output.status, 0) << output.out;
  // The terminal turns each line end into CR LF. Level WRN: the INF entry stays out.
  const std::regex entry(
      "\x1b\\[0;34m[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}\x1b\\[0m "
      "\x1b\\[0;91mERR\x1b\\[0m \x1b\\[0;34m~\x1b\\[0m \x1b\\[0;95mduplicate package\x1b\\[0m "
      "\x1b\\[0;96m_: \x1b\\[0merror\r\n"
      "(\x1b\\[0;91m  [^\r\n\x1b]+\x1b\\[0m\r\n)*"
      "\x1b\\[0;91m  main\x1b\\[0m\r\n");
  EXPECT_TRUE(std::regex_match(output.out, entry)) << output.out;
}

TEST(Terminal, JsonOffATerminalAndOneWarningPerMalformedSetting) {
  const Output output =
      on_pipes({"TERM=xterm-256color", "TZ=UTC", "CIRCLE_LOG_COLORS=key=red", "CIRCLE_LOG=~=INF"});
  ASSERT_EQ(output.status, 0);
  const std::regex entries(
      "\\{\"_t\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\+0000\", "
      "\"_p\":\"[0-9]+\", \"_l\":\"ERR\", \"_n\":\"~\", \"_m\":\"duplicate package\", "
      "\"_\":\"error\"\\}\n"
      "\\{\"_t\":\"[^\"]+\", \"_p\":\"[0-9]+\", \"_l\":\"INF\", \"_n\":\"~\", "
      "\"_m\":\"new client\", \"_\":0\\}\n");
  EXPECT_TRUE(std::regex_match(output.out, entries)) << output.out;
  EXPECT_EQ(output.err,
            "event log: CIRCLE_LOG_COLORS: ignoring \"key=red\": a colour is SGR parameters such "
            "as 91 or 0;34, or off\n");
}

}  // namespace
