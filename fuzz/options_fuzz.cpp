// Any argument vector given to either program's options: an outcome always comes back, its exit
// status matches its kind, and help and rejection output always end with the usage.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "client/options.hpp"
#include "options/options.hpp"
#include "server/options.hpp"

namespace {

using circle::options::OptionSet;
using circle::options::Outcome;

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

void check(OptionSet& set, const std::vector<std::string_view>& args) {
  const Outcome outcome = set.parse(args);
  const std::string usage = "Usage of prog:\n" + set.listing();
  switch (outcome.kind) {
    case Outcome::Kind::parsed:
      require(outcome.exit_status == 0 && outcome.error_output.empty());
      break;
    case Outcome::Kind::help:
      require(outcome.exit_status == 0 && outcome.error_output == usage);
      break;
    case Outcome::Kind::rejected:
      require(outcome.exit_status == 2);
      require(outcome.error_output.size() > usage.size() + 1);
      require(std::string_view(outcome.error_output).ends_with("\n" + usage));
      break;
    default:
      require(false);
  }
}

}  // namespace

// The input is the arguments after the program name, each ended by a NUL byte (the last one
// may go without).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  std::size_t start = 0;
  while (start < input.size()) {
    const std::size_t end = std::min(input.find('\0', start), input.size());
    args.push_back(input.substr(start, end - start));
    start = end + 1;
  }

  OptionSet server("prog");
  (void)circle::server::declare_options(server);
  check(server, args);

  OptionSet client("prog");
  (void)circle::client::declare_options(client);
  check(client, args);
  return 0;
}
