// Feeds arbitrary bytes, as a received answer datagram, to the client's answer split: it must
// not crash, must find nothing in a datagram without a comma, and must give as the area text
// exactly the bytes after the first comma, in place. A request number it cannot read is
// logged as one entry, and nothing is found.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "client/answer.hpp"
#include "eventlog/eventlog.hpp"

namespace {

// Counts the entries instead of keeping them, so a long run does not grow.
class CountingSink final : public circle::eventlog::Sink {
 public:
  bool write(std::string_view entry) override {
    if (entry.empty() || entry.back() != '\n') {
      std::abort();
    }
    ++entries;
    return true;
  }
  std::size_t entries = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static CountingSink sink;
  static circle::eventlog::Logger log("~", circle::eventlog::Config{}, sink);
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  const std::size_t logged_before = sink.entries;
  const std::optional<circle::client::Answer> answer = circle::client::split_answer(datagram, log);
  const std::size_t comma = datagram.find(',');
  if (comma == std::string_view::npos) {
    if (answer.has_value() || sink.entries != logged_before) {
      std::abort();
    }
    return 0;
  }
  const std::size_t logged = sink.entries - logged_before;
  if (logged > 1 || answer.has_value() == (logged == 1)) {
    std::abort();
  }
  if (answer.has_value() && (answer->area_text.data() != datagram.data() + comma + 1 ||
                             answer->area_text.size() != size - comma - 1)) {
    std::abort();
  }
  return 0;
}
