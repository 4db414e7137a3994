// circle-stats: the figures of a running circle server at a glance, from its metrics endpoint
// (CIRCLE_SERVER_METRICS): two scrapes a second apart make one table of totals and rates;
// with -watch a new table every second until interrupted. Exit status 0 after a table, 1 when
// the endpoint cannot be scraped or the table cannot be written, 2 for a rejected command
// line.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "options/options.hpp"
#include "stats/scrape.hpp"
#include "stats/table.hpp"
#include "streams/streams.hpp"

namespace {

// The packaged service's endpoint.
constexpr const char* kDefaultEndpoint = "127.0.0.1:9464";
// Between two scrapes: the interval the rates are over.
constexpr std::chrono::seconds kInterval{1};
// An endpoint that has not answered by then is not going to.
constexpr std::chrono::milliseconds kScrapeTimeout{5000};

bool write_out(const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
         std::fflush(stdout) == 0;
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double epoch_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One scrape, read; the failure as the line circle-stats ends with.
circle::Result<circle::stats::Reading> read_endpoint(const std::string& address) {
  auto body = circle::stats::scrape(address, kScrapeTimeout);
  if (!body) {
    std::string line = body.error().description();
    if (body.error().kind() == circle::ErrorKind::system) {
      line +=
          " (is a server serving its metrics there, with CIRCLE_SERVER_METRICS=" + address + "?)";
    }
    return circle::Error(body.error().kind(), std::move(line));
  }
  auto samples = circle::stats::parse_exposition(*body);
  if (!samples) {
    return circle::Error(samples.error().kind(),
                         "http://" + address + "/metrics: " + samples.error().description());
  }
  return circle::stats::Reading{std::move(*samples), steady_seconds()};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace circle;
  const std::string program = argc > 0 ? argv[0] : "circle-stats";
  options::OptionSet set(program);
  const bool& help = set.boolean("help", false, "print options list");
  const bool& watch =
      set.boolean("watch", false, "show a new table every second until interrupted");
  std::vector<std::string> operands;
  if (const auto status = streams::start_program(set, argc, argv, &operands)) {
    return *status;
  }
  // Its messages name it as a person calls it, without its folder.
  const std::string name = program.substr(program.rfind('/') + 1);
  const std::string usage = set.help(
      "[ADDRESS:PORT]", std::string("The figures of the circle server whose metrics endpoint "
                                    "(CIRCLE_SERVER_METRICS) is at ADDRESS:PORT, ") +
                            kDefaultEndpoint + " unless given.");
  if (help) {
    streams::write_error_output(usage);
    return 0;
  }
  if (operands.size() > 1) {
    streams::write_error_output("one ADDRESS:PORT at most, not " + std::to_string(operands.size()) +
                                "\n" + usage);
    return 2;
  }
  const std::string address = operands.empty() ? kDefaultEndpoint : operands[0];
  const bool terminal = streams::is_terminal(STDOUT_FILENO);

  auto earlier = read_endpoint(address);
  if (!earlier) {
    streams::write_error_output(name + ": " + earlier.error().description() + "\n");
    return 1;
  }
  for (bool first = true;; first = false) {
    std::this_thread::sleep_for(kInterval);
    auto later = read_endpoint(address);
    if (!later) {
      streams::write_error_output(name + ": " + later.error().description() + "\n");
      return 1;
    }
    std::string table = stats::render_table(address, *earlier, *later, epoch_seconds());
    if (watch) {
      // On a terminal each table takes the place of the one before; elsewhere they follow
      // one another, a blank line apart.
      table.insert(0, terminal ? "\x1b[H\x1b[2J" : (first ? "" : "\n"));
    }
    if (!write_out(table)) {
      streams::write_error_output(name + ": writing output failed\n");
      return 1;
    }
    if (!watch) {
      return 0;
    }
    earlier = std::move(later);
  }
}
