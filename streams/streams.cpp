/*
 * Prepares a program's start: /dev/null fills the closed descriptors among 0, 1 and 2, then the
 * command line is parsed. Either step may end the program with an exit status, its message sent to
 * standard error.
 */
#include "streams/streams.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "result/system_failure.hpp"

namespace circle::streams {
namespace {

constexpr std::array<const char*, 3> kNames = {"standard input", "standard output",
                                               "standard error"};

}  // namespace

Status open_standard_streams() {
  for (int fd = 0; fd < static_cast<int>(kNames.size()); ++fd) {
    // F_GETFD only reads flags, so the probe changes nothing; an error other than EBADF counts as
    // open.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // Built before open(), so that no allocation comes between a failure and the reading of errno.
    const std::string what =
        std::string("open /dev/null for the closed ") + kNames[static_cast<std::size_t>(fd)];
    // The lowest free descriptor, which is `fd` itself, as the ones below it are open by now.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) {
      return system_failure(what, errno);
    }
    if (opened != fd) {
      // The code is saved before close(), which may overwrite errno.
      const int code = ::dup2(opened, fd) == fd ? 0 : errno;
      ::close(opened);
      if (code != 0) {
        return system_failure(what, code);
      }
    }
  }
  return {};
}

bool is_terminal(int fd) noexcept {
  termios attributes{};
  // The query fails for a closed descriptor as for a file or pipe, so each gives false.
  return ::tcgetattr(fd, &attributes) == 0;
}

std::optional<int> start_program(options::OptionSet& set, int argc, const char* const* argv,
                                 std::vector<std::string>* operands) {
  if (const Status opened = open_standard_streams(); !opened) {
    write_error_output(opened.error().description() + "\n");
    return 1;
  }
  options::Outcome outcome = set.parse(argc, argv);
  if (outcome.kind != options::Outcome::Kind::parsed) {
    write_error_output(outcome.error_output);
    return outcome.exit_status;
  }
  // With a null `operands`, arguments after the options are dropped without a message.
  if (operands != nullptr) {
    *operands = std::move(outcome.operands);
  }
  return std::nullopt;
}

void write_error_output(std::string_view text) noexcept {
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace circle::streams
