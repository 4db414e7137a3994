// The event log's settings parser on arbitrary variable values: it never fails, every
// setting it returns is usable, and every warning is one line. The input is split at line
// feeds into CIRCLE_LOG, CIRCLE_LOG_FORMAT and CIRCLE_LOG_COLORS; the first byte chooses
// whether standard output is a terminal and whether TERM names a 256-colour terminal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "eventlog/eventlog.hpp"

namespace {

std::string_view next_piece(std::string_view& rest) {
  const auto end = rest.find('\n');
  const std::string_view piece = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  return piece;
}

bool sgr(const std::string& parameters) {
  return parameters.find_first_not_of("0123456789;") == std::string::npos;
}

std::chrono::system_clock::time_point fixed_clock() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1'797'775'407));
}

class CheckingSink final : public circle::eventlog::Sink {
 public:
  bool write(std::string_view entry) override {
    if (entry.empty() || entry.back() != '\n') {
      std::abort();
    }
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  using namespace circle::eventlog;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  Environment environment;
  environment.log = next_piece(rest);
  environment.format = next_piece(rest);
  environment.colors = next_piece(rest);
  environment.term = (data[0] & 2) != 0 ? "xterm-256color" : "dumb";
  environment.terminal = (data[0] & 1) != 0;

  Settings settings = parse_settings(environment);
  const Config& config = settings.config;
  for (const auto& warning : settings.warnings) {
    if (warning.empty() || warning.find('\n') != std::string::npos) {
      std::abort();
    }
  }
  const Palette& p = config.palette;
  for (const std::string* part : {&p.time, &p.key, &p.value, &p.message, &p.fatal, &p.error,
                                  &p.warn, &p.info, &p.debug, &p.trace}) {
    if (!sgr(*part)) {
      std::abort();
    }
  }
  if (config.wrap < 0 || config.limit > 1'000'000 || (config.colors && !environment.terminal)) {
    std::abort();
  }

  // The configuration must also write: every layout, time stamp, rule and limit it can hold.
  settings.config.clock = fixed_clock;
  settings.config.pid.assign(1, '7');
  settings.config.stack = [] { return std::string("f()\nmain"); };
  CheckingSink sink;
  Logger log("~", settings.config, sink);
  log.write(Level::error, "m", {});
  const Value pair[] = {"error", Failure{"x"}};
  log.write(Level::info, "m", pair);
  // Rate-limited entries, past the burst of the smallest limit, and their held-back count.
  for (int i = 0; i < 3; ++i) {
    log.write(rate_limited, Level::error, "m", pair);
  }
  return 0;
}
