/*
 * Lays out two readings as a text table, top to bottom in one pass. Counters go through count(),
 * which sums matching samples in both readings and yields a total and its growth; count_row()
 * prints these as total and rate. Figures that are levels, such as clients and memory, come from
 * the later reading alone and go straight to row() with no rate. Metrics absent from a reading
 * count as zero or leave out their part of the table, so a server that lacks some still gets one.
 */
#include "stats/table.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "text/figures.hpp"

namespace circle::stats {
namespace {

// The outcomes of a received datagram, as the server's metrics label them, with the words the
// table shows them by.
struct Outcome {
  // `label` must match the value of the metric's "outcome" label exactly; `shown` is free to
  // change.
  std::string_view label;
  std::string_view shown;
};
// These rows are printed even at zero, in this order.
constexpr std::array<Outcome, 2> kAnswers = {
    {{"computed", "computed"}, {"answered_from_cache", "from the cache"}}};
// These are printed only once their total is above zero, in this order. An outcome missing here
// would be left out of the "dropped" sum too.
constexpr std::array<Outcome, 7> kDrops = {{{"duplicate", "duplicate"},
                                            {"undecodable", "undecodable"},
                                            {"unknown_client", "unknown client"},
                                            {"registration_rate_exceeded", "over the rate"},
                                            {"memory_bound", "at the memory bound"},
                                            {"out_of_memory", "out of memory"},
                                            {"not_saved", "not saved"}}};

// Has a sample for each outcome and worker, so a sum over one outcome gathers the workers.
constexpr std::string_view kDatagrams = "circle_server_datagrams_received_total";

// The sum of the samples named `name` whose label `label` (if any) is `value`.
double sum(const Reading& reading, std::string_view name, std::string_view label = {},
           std::string_view value = {}) {
  // Stays 0 when no sample matches, so an absent metric reads as a zero count.
  double total = 0;
  for (const Sample& sample : reading.samples) {
    if (sample.name == name && (label.empty() || sample.label(label) == value)) {
      total += sample.value;
    }
  }
  return total;
}

// The sample named `name`, if there is one.
const Sample* find(const Reading& reading, std::string_view name) {
  // Takes the first match. The pointer is into the reading's own vector and holds only while that
  // is alive and unchanged.
  for (const Sample& sample : reading.samples) {
    if (sample.name == name) {
      return &sample;
    }
  }
  return nullptr;
}

// A negative value or NaN fails the comparison and becomes 0, which keeps both from the conversion
// to unsigned.
std::uint64_t count_of(double value) {
  return value > 0 ? static_cast<std::uint64_t>(std::llround(value)) : 0;
}

// A count: the sum of `name` (its samples with `label`=`value`) in the later reading, and its
// growth since the earlier one.
struct Count {
  std::uint64_t total = 0;
  std::uint64_t grown = 0;
};

Count count(const Reading& earlier, const Reading& later, std::string_view name,
            std::string_view label = {}, std::string_view value = {}) {
  // The comparison is made on the sums, over all matching samples. From 100 to 400 the growth is
  // 300; from 100 down to 30 it is 30, since what a restarted server counts is all new.
  const double now = sum(later, name, label, value);
  const double before = sum(earlier, name, label, value);
  // A counter that went down belongs to a server started again since.
  return {count_of(now), now >= before ? count_of(now - before) : count_of(now)};
}

Count add(Count a, Count b) {
  return {a.total + b.total, a.grown + b.grown};
}

// `text` padded with blanks to `width` columns, on the right (`left` false: on the left).
void pad(std::string& out, std::string_view text, std::size_t width, bool left = true) {
  // Text wider than its column is written whole and pushes the rest of the row along. Without the
  // comparison the unsigned subtraction would wrap to a huge number of blanks.
  const std::size_t blanks = width > text.size() ? width - text.size() : 0;
  if (!left) {
    out.append(blanks, ' ');
  }
  out.append(text);
  if (left) {
    out.append(blanks, ' ');
  }
}

// The figures end at columns 36 and 48, and a note follows three blanks later. The expected tables
// in the tests depend on these widths.
constexpr std::size_t kLabelWidth = 22;
constexpr std::size_t kTotalWidth = 14;
constexpr std::size_t kRateWidth = 12;

// One row: the label, the total and the rate, and a note; empty fields stay blank.
void row(std::string& out, std::string_view label, std::string_view total, std::string_view rate,
         std::string_view note = {}) {
  // Built apart from `out`, so that the trimming below touches this row alone.
  std::string line;
  pad(line, label, kLabelWidth);
  pad(line, total, kTotalWidth, false);
  pad(line, rate, kRateWidth, false);
  if (!note.empty()) {
    line.append("   ").append(note);
  }
  // An empty rate is still padded to its column, which would leave blanks at the end of a row
  // without a note.
  while (line.ends_with(' ')) {
    line.pop_back();
  }
  out.append(line).push_back('\n');
}

std::string grouped(std::uint64_t value) {
  std::string text;
  text::append_grouped(text, value);
  return text;
}

std::string rate(std::uint64_t grown, double seconds) {
  std::string text;
  text::append_rate(text, grown, seconds);
  return text;
}

void count_row(std::string& out, std::string_view label, Count c, double seconds,
               std::string_view note = {}) {
  // Two readings with no time between them have no rate, so the field stays blank.
  row(out, label, grouped(c.total), seconds > 0 ? rate(c.grown, seconds) : "", note);
}

// Bytes as a person reads them: "812 B", "41.2 KiB", "192.0 MiB", "1.5 GiB".
std::string bytes(double value) {
  constexpr std::array<const char*, 4> kUnits = {"B", "KiB", "MiB", "GiB"};
  std::size_t unit = 0;
  // Stops at the last unit, so 2048 GiB is shown as such. For example 50331648 is divided twice
  // and becomes "48.0 MiB".
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  std::array<char, 32> text{};
  (void)std::snprintf(text.data(), text.size(), unit == 0 ? "%.0f %s" : "%.1f %s", value,
                      kUnits[unit]);
  return text.data();
}

// How long the server has run: "42 s", "5 min 3 s", "3 h 2 min", "2 d 3 h".
std::string uptime(double seconds) {
  // Clocks that disagree can put the start after `now`. Such an uptime is shown as 0 s, as a
  // negative double must not be converted to an unsigned integer.
  const auto whole = static_cast<std::uint64_t>(std::max(seconds, 0.0));
  const std::uint64_t minutes = whole / 60;
  const std::uint64_t hours = minutes / 60;
  const std::uint64_t days = hours / 24;
  // Only the two largest units are shown and the rest is cut off, not rounded: 10925 s is 182
  // whole minutes, hence "3 h 2 min".
  if (days > 0) {
    return std::to_string(days) + " d " + std::to_string(hours % 24) + " h";
  }
  if (hours > 0) {
    return std::to_string(hours) + " h " + std::to_string(minutes % 60) + " min";
  }
  if (minutes > 0) {
    return std::to_string(minutes) + " min " + std::to_string(whole % 60) + " s";
  }
  return std::to_string(whole) + " s";
}

// The first line: what serves there, as its info and process metrics tell.
std::string heading(std::string_view address, const Reading& later, double now) {
  std::string line = "circle server";
  const Sample* info = find(later, "circle_server_info");
  if (info != nullptr && !info->label("version").empty()) {
    line.append(" ").append(info->label("version"));
  }
  line.append(" at ").append(address);
  if (info != nullptr) {
    const std::string_view workers = info->label("workers");
    line.append(": ").append(workers).append(workers == "1" ? " worker" : " workers");
    line.append(info->label("state") == "file" ? ", clients kept in a state file"
                                               : ", clients kept in memory only");
  }
  // `now` has to be wall-clock time, as the metric counts from 1970 too; the steady `at` of a
  // reading would not do.
  if (const Sample* started = find(later, "process_start_time_seconds")) {
    line.append(", up ").append(uptime(now - started->value));
  }
  return line + "\n";
}

}  // namespace

std::string render_table(std::string_view address, const Reading& earlier, const Reading& later,
                         double now) {
  // From the steady clock, so a change of the system time between the scrapes does not bend the
  // rates.
  const double seconds = later.at - earlier.at;
  std::string out = heading(address, later, now);
  row(out, "", "total", seconds > 0 ? "per second" : "");
  row(out, "clients", grouped(count_of(sum(later, "circle_server_clients"))), "");

  // The sum is printed above its parts, so the parts are held back until all are added.
  Count answers;
  std::vector<std::pair<std::string_view, Count>> answer_rows;
  for (const Outcome& outcome : kAnswers) {
    const Count c = count(earlier, later, kDatagrams, "outcome", outcome.label);
    answers = add(answers, c);
    answer_rows.emplace_back(outcome.shown, c);
  }
  count_row(out, "answers", answers, seconds);
  for (const auto& [shown, c] : answer_rows) {
    count_row(out, "  " + std::string(shown), c, seconds);
  }
  count_row(out, "registrations", count(earlier, later, kDatagrams, "outcome", "registered"),
            seconds);

  Count dropped;
  std::vector<std::pair<std::string_view, Count>> drop_rows;
  for (const Outcome& outcome : kDrops) {
    const Count c = count(earlier, later, kDatagrams, "outcome", outcome.label);
    dropped = add(dropped, c);
    // Leaving out a row does not change the sum, as its total is 0.
    if (c.total > 0) {
      drop_rows.emplace_back(outcome.shown, c);
    }
  }
  count_row(out, "dropped", dropped, seconds);
  for (const auto& [shown, c] : drop_rows) {
    count_row(out, "  " + std::string(shown), c, seconds);
  }
  count_row(out, "replies not sent", count(earlier, later, "circle_server_send_failures_total"),
            seconds);

  const double memory = sum(later, "circle_server_memory_bytes");
  std::string bound_note = "no bound";
  // A missing metric and a bound of 0 both read as "no bound", which also keeps the division below
  // from a zero divisor.
  if (const Sample* bound = find(later, "circle_server_memory_bound_bytes");
      bound != nullptr && bound->value > 0) {
    std::array<char, 16> share{};
    (void)std::snprintf(share.data(), share.size(), "%.0f%%", 100 * memory / bound->value);
    bound_note = "of " + bytes(bound->value) + " (" + share.data() + ")";
  }
  row(out, "memory", bytes(memory), "", bound_note);
  if (const Sample* resident = find(later, "process_resident_memory_bytes")) {
    row(out, "  resident", bytes(resident->value), "");
  }

  // Without a state file the row of commits has nothing to tell and is left out.
  const Sample* info = find(later, "circle_server_info");
  if (info != nullptr && info->label("state") == "file") {
    const Count failed = count(earlier, later, "circle_server_state_commit_failures_total");
    count_row(out, "state commits", count(earlier, later, "circle_server_state_commits_total"),
              seconds, grouped(failed.total) + " failed");
  }
  // Only the total is used, as a note beside the lost entries.
  const Count suppressed = count(earlier, later, "circle_server_log_entries_suppressed_total");
  row(out, "log entries lost",
      grouped(count_of(sum(later, "circle_server_log_entries_lost_total"))), "",
      grouped(suppressed.total) + " suppressed");
  return out;
}

}  // namespace circle::stats
