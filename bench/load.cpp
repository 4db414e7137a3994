#include "bench/load.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "protocol/datagram.hpp"

namespace circle::bench {

std::optional<Mode> parse_mode(std::string_view text) noexcept {
  if (text == "hit") {
    return Mode::hit;
  }
  if (text == "miss") {
    return Mode::miss;
  }
  if (text == "conn") {
    return Mode::registration;
  }
  return std::nullopt;
}

// The words are those parse_mode() accepts. They must stay string literals, because the reports
// pass data() to "%s", which needs a closing null character.
std::string_view mode_name(Mode mode) noexcept {
  switch (mode) {
    case Mode::hit:
      return "hit";
    case Mode::miss:
      return "miss";
    case Mode::registration:
      return "conn";
  }
  return "?";
}

// One to 19 digits are a client number. Other replies mean a floor, such as "0,78.539816", whose
// comma fails the digit test.
Identity identify(std::string_view registration_reply) {
  const bool digits = !registration_reply.empty() && registration_reply.size() <= 19 &&
                      std::all_of(registration_reply.begin(), registration_reply.end(),
                                  [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    return {Peer::server, std::string(registration_reply)};
  }
  return {Peer::floor, "0"};
}

Window::Window(Mode mode, std::size_t width, Identity identity)
    : mode_(mode), identity_(std::move(identity)), slots_(width), buffers_(width) {
  // Read from the member, as the parameter has already been moved from.
  data_.Client = identity_.client;
  data_.Point2x = 3;
  data_.Point2y = 4;
}

std::size_t Window::in_flight() const noexcept {
  return static_cast<std::size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const Slot& slot) { return slot.busy; }));
}

// Appends to `out` without clearing it. Each request is encoded in its slot's own buffer, so the
// payloads of one pass do not overwrite each other.
void Window::due(Clock::time_point now, Clock::time_point stale_before,
                 std::vector<std::string_view>& out) {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    Slot& slot = slots_[i];
    if (slot.busy && slot.last_sent > stale_before) {
      continue;
    }
    // A slot still busy here has waited too long and is sent again. It keeps its request number,
    // order and first_sent, so the time finally measured includes the wait for the lost try.
    if (slot.busy) {
      ++losses_;
    } else {
      slot.busy = true;
      slot.first_sent = now;
      slot.order = next_order_++;
      // In hit mode a slot repeats its own index, so a window of 4 asks for requests 0 to 3 over
      // and over; otherwise each fresh send takes a new number.
      slot.request_number =
          mode_ == Mode::hit ? static_cast<std::int64_t>(i) : next_request_number_++;
    }
    slot.last_sent = now;
    out.push_back(encode(i));
  }
}

std::string_view Window::encode(std::size_t slot) {
  if (mode_ == Mode::registration) {
    return protocol::kRegistration;
  }
  data_.Numpackage = slots_[slot].request_number;
  // The points vary with the request so that each miss is a computation of its own.
  data_.Point1x = -data_.Numpackage;
  auto encoded = protocol::encode_request(data_, buffers_[slot]);
  // Raised for resends too, so a repeated request is not an exact copy of the earlier one.
  ++data_.Globalpackage;
  // The buffer holds the bound for a 19-byte client text, which identify() guarantees.
  return encoded ? *encoded : std::string_view();
}

// Returns the index of the slot an answer belongs to, or slots_.size() when there is none.
std::size_t Window::match(std::string_view answer) const noexcept {
  const auto oldest = [&]() {
    std::size_t found = slots_.size();
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].busy && (found == slots_.size() || slots_[i].order < slots_[found].order)) {
        found = i;
      }
    }
    return found;
  };
  // These answers do not tell which request they belong to, so the one waiting longest gets the
  // credit. The floor's fixed answer starts with "0," whatever was asked, and matching by number
  // would fit request 0 alone.
  if (mode_ == Mode::registration || identity_.peer == Peer::floor) {
    return oldest();
  }
  const auto comma = answer.find(',');
  if (comma == std::string_view::npos) {
    return slots_.size();
  }
  std::int64_t number = 0;
  const char* const end = answer.data() + comma;
  const auto [ptr, ec] = std::from_chars(answer.data(), end, number);
  // The number must fill the whole text before the comma: "7,78.5" gives 7, while "7x,78.5" stops
  // at the x and is refused.
  if (ec != std::errc() || ptr != end) {
    return slots_.size();
  }
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    // A second answer to a request whose slot is already free matches nothing and is counted as
    // stale by complete().
    if (slots_[i].busy && slots_[i].request_number == number) {
      return i;
    }
  }
  return slots_.size();
}

std::optional<Clock::duration> Window::complete(std::string_view answer, Clock::time_point now) {
  const std::size_t found = match(answer);
  if (found == slots_.size()) {
    ++stale_;
    return std::nullopt;
  }
  slots_[found].busy = false;
  return now - slots_[found].first_sent;
}

// Takes the nearest rank, so the result is a measured sample and not an interpolation: for 5
// samples and p = 50, 2.5 rounds up to rank 3, index 2. No samples give zero. The caller's vector
// is left reordered.
Clock::duration percentile(std::vector<Clock::duration>& samples, double p) noexcept {
  if (samples.empty()) {
    return {};
  }
  const auto n = static_cast<double>(samples.size());
  const auto rank = static_cast<std::size_t>(std::max(1.0, std::ceil(p / 100.0 * n)));
  // The bounds keep the index valid: p = 0 gives the first rank, and a p above 100 the last.
  const auto at = samples.begin() + static_cast<std::ptrdiff_t>(std::min(rank, samples.size()) - 1);
  std::nth_element(samples.begin(), at, samples.end());
  return *at;
}

namespace {

std::string_view peer_name(Peer peer) noexcept {
  return peer == Peer::server ? "server" : "floor";
}

double microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace

std::string human_report(const Figures& f) {
  // snprintf cuts a line that does not fit and still ends it with a null character, so appending
  // data() stays within the array.
  std::array<char, 256> line{};
  std::string out;
  (void)std::snprintf(line.data(), line.size(), "%-6s %-4s %7s %6s %10s %7s %11s %8s %8s %7s\n",
                      "peer", "mode", "clients", "window", "answers", "seconds", "answers/s",
                      "p50 us", "p99 us", "losses");
  out += line.data();
  (void)std::snprintf(line.data(), line.size(),
                      "%-6s %-4s %7zu %6zu %10llu %7.2f %11.0f %8.1f %8.1f %7llu\n",
                      peer_name(f.peer).data(), mode_name(f.mode).data(), f.clients, f.window,
                      static_cast<unsigned long long>(f.answers), f.seconds, f.rate(), f.p50_us,
                      f.p99_us, static_cast<unsigned long long>(f.losses));
  out += line.data();
  return out;
}

// One line of key=value pairs, which also carries the stale and failure counts that human_report()
// leaves out.
std::string machine_report(const Figures& f) {
  std::array<char, 320> line{};
  (void)std::snprintf(line.data(), line.size(),
                      "result peer=%s mode=%s clients=%zu window=%zu answers=%llu seconds=%.3f "
                      "rate=%.1f p50_us=%.2f p99_us=%.2f losses=%llu stale=%llu failures=%llu\n",
                      peer_name(f.peer).data(), mode_name(f.mode).data(), f.clients, f.window,
                      static_cast<unsigned long long>(f.answers), f.seconds, f.rate(), f.p50_us,
                      f.p99_us, static_cast<unsigned long long>(f.losses),
                      static_cast<unsigned long long>(f.stale),
                      static_cast<unsigned long long>(f.failures));
  return line.data();
}

std::string final_reports(Figures& figures, std::vector<Clock::duration>& latencies) {
  figures.answers = latencies.size();
  figures.p50_us = microseconds(percentile(latencies, 50));
  figures.p99_us = microseconds(percentile(latencies, 99));
  return human_report(figures) + machine_report(figures);
}

}  // namespace circle::bench
