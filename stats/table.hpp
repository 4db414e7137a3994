// What circle-stats shows of a server: from two scrapes of its metrics endpoint, a short table
// of its clients, answers and registrations by outcome, drops, memory against its bound,
// state commits and log entries lost, each total with its rate over the time between the
// scrapes. Pure: samples in, text out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "stats/exposition.hpp"

namespace circle::stats {

// One scrape's samples and when it was answered.
struct Reading {
  std::vector<Sample> samples;
  double at = 0;  // seconds on a steady clock
};

// The table of `later`, with the rates since `earlier` (the same scrape for none), for the
// endpoint at `address`; `now` is the time in seconds since 1970, for the server's uptime.
// Every line ends with a line feed.
[[nodiscard]] std::string render_table(std::string_view address, const Reading& earlier,
                                       const Reading& later, double now);

}  // namespace circle::stats
