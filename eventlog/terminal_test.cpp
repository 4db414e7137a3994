// Runs the helper program with its standard output on a pseudo-terminal and on a pipe, to
// show that the process logger picks its mode from what standard output is.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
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

// The JOURNAL_STREAM setting that names the stream behind `fd`.
std::string journal_stream_of(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    return {};
  }
  return "JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

// Runs the helper with standard output and standard error on pipes; with `journal` its
// standard output stands in for the journal's stream, which JOURNAL_STREAM then names.
Output on_pipes(std::vector<std::string> environment, bool journal = false) {
  Output output;
  int out[2];
  int err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) {
    return output;
  }
  if (journal) {
    environment.push_back(journal_stream_of(out[1]));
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

// True when `text` has the form of `pattern`, where each '#' stands for one digit and '*' for
// one or more digits.
bool shaped(std::string_view text, std::string_view pattern) {
  std::size_t t = 0;
  for (const char p : pattern) {
    const auto digit = [&] { return t < text.size() && text[t] >= '0' && text[t] <= '9'; };
    if (p == '#' || p == '*') {
      if (!digit()) {
        return false;
      }
      ++t;
      while (p == '*' && digit()) {
        ++t;
      }
    } else if (t < text.size() && text[t] == p) {
      ++t;
    } else {
      return false;
    }
  }
  return t == text.size();
}

std::vector<std::string> lines(std::string_view text, std::string_view end) {
  std::vector<std::string> result;
  while (!text.empty()) {
    const auto at = text.find(end);
    result.emplace_back(text.substr(0, at));
    text = at == std::string_view::npos ? std::string_view{} : text.substr(at + end.size());
  }
  return result;
}

TEST(EventLogTerminal, HappyLayoutWithColoursOnATerminal) {
  const Output output = on_terminal({"TERM=xterm-256color", "TZ=UTC"});
  ASSERT_EQ(output.status, 0) << output.out;
  // The terminal turns each line end into CR LF. Level WRN: the INF entry stays out; the
  // ERR entry is followed by its stack excerpt, which ends at main.
  const auto got = lines(output.out, "\r\n");
  ASSERT_GE(got.size(), 2U) << output.out;
  EXPECT_TRUE(shaped(got[0],
                     "\x1b[0;34m##:##:##.######\x1b[0m \x1b[0;91mERR\x1b[0m \x1b[0;34m~\x1b[0m "
                     "\x1b[0;95mduplicate package\x1b[0m \x1b[0;96m_: \x1b[0merror"))
      << output.out;
  for (std::size_t i = 1; i < got.size(); ++i) {
    EXPECT_TRUE(got[i].starts_with("\x1b[0;91m  ") && got[i].ends_with("\x1b[0m")) << got[i];
  }
  EXPECT_EQ(got.back(), "\x1b[0;91m  main\x1b[0m");
}

TEST(EventLogTerminal, JsonOffATerminalAndOneWarningPerMalformedSetting) {
  const Output output =
      on_pipes({"TERM=xterm-256color", "TZ=UTC", "CIRCLE_LOG_COLORS=key=red", "CIRCLE_LOG=~=INF"});
  ASSERT_EQ(output.status, 0);
  const auto got = lines(output.out, "\n");
  ASSERT_EQ(got.size(), 2U) << output.out;
  EXPECT_TRUE(shaped(got[0], R"({"_t":"####-##-##T##:##:##+0000", "_p":"*", "_l":"ERR", "_n":"~", )"
                             R"("_m":"duplicate package", "_":"error"})"))
      << got[0];
  EXPECT_TRUE(shaped(got[1], R"({"_t":"####-##-##T##:##:##+0000", "_p":"*", "_l":"INF", "_n":"~", )"
                             R"("_m":"new client", "_":0})"))
      << got[1];
  EXPECT_EQ(output.err,
            "event log: CIRCLE_LOG_COLORS: ignoring \"key=red\": a colour is SGR parameters such "
            "as 91 or 0;34, or off\n");
}

// On the journal's stream every line starts with the journal's priority prefix of its entry's
// level, which the journal strips; a JOURNAL_STREAM that names another stream changes
// nothing.
TEST(EventLogTerminal, JournalPrioritiesOnTheJournalsStream) {
  const Output json = on_pipes({"TZ=UTC", "CIRCLE_LOG=~=INF"}, true);
  ASSERT_EQ(json.status, 0);
  const auto entries = lines(json.out, "\n");
  ASSERT_EQ(entries.size(), 2U) << json.out;
  EXPECT_TRUE(entries[0].starts_with(R"(<3>{"_t":")")) << entries[0];
  EXPECT_TRUE(
      entries[0].ends_with(R"("_l":"ERR", "_n":"~", "_m":"duplicate package", "_":"error"})"))
      << entries[0];
  EXPECT_TRUE(entries[1].starts_with(R"(<6>{"_t":")")) << entries[1];

  // Every line of a happy entry, the stack excerpt's too.
  const Output happy =
      on_pipes({"TZ=UTC", "CIRCLE_LOG=~=INF", "CIRCLE_LOG_FORMAT=happy,stack"}, true);
  ASSERT_EQ(happy.status, 0);
  const auto happy_lines = lines(happy.out, "\n");
  ASSERT_GE(happy_lines.size(), 3U) << happy.out;
  EXPECT_TRUE(shaped(happy_lines.front(), "<3>##:##:##.###### ERR ~ duplicate package _: error"))
      << happy_lines.front();
  for (std::size_t i = 1; i + 1 < happy_lines.size(); ++i) {
    EXPECT_TRUE(happy_lines[i].starts_with("<3>  ")) << happy_lines[i];
  }
  EXPECT_TRUE(shaped(happy_lines.back(), "<6>##:##:##.###### INF ~ new client _: 0"))
      << happy_lines.back();

  const Output elsewhere = on_pipes({"TZ=UTC", "JOURNAL_STREAM=1:2"});
  ASSERT_EQ(elsewhere.status, 0);
  EXPECT_TRUE(elsewhere.out.starts_with(R"({"_t":")")) << elsewhere.out;
}

}  // namespace
