// The handler when the system has no memory left: from some moment on, every allocation fails.
// The program's operator new is replaced to make that moment the start of a handle() call,
// at every point where the state has to grow: the datagram must be dropped and logged, the
// state left as it was, and the handler must go on serving once memory is back.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "eventlog/eventlog.hpp"
#include "protocol/request.hpp"
#include "server/handler.hpp"
#include "server/state_probe_test.hpp"

namespace {

// While set, every allocation fails.
std::atomic<bool> exhausted{false};

void* allocate(std::size_t size) noexcept {
  if (exhausted.load(std::memory_order_relaxed)) {
    return nullptr;
  }
  return std::malloc(size == 0 ? 1 : size);  // NOLINT(cppcoreguidelines-no-malloc)
}

}  // namespace

void* operator new(std::size_t size) {
  void* const block = allocate(size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  return block;
}
void* operator new(std::size_t size, const std::nothrow_t& /*unused*/) noexcept {
  return allocate(size);
}
// The array forms too: a sanitizer's own operator new[] would not call the one above.
void* operator new[](std::size_t size) {
  void* const block = allocate(size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  return block;
}
void* operator new[](std::size_t size, const std::nothrow_t& /*unused*/) noexcept {
  return allocate(size);
}
void operator delete(void* block) noexcept {
  std::free(block);  // NOLINT(cppcoreguidelines-no-malloc)
}
void operator delete(void* block, std::size_t /*size*/) noexcept {
  std::free(block);  // NOLINT(cppcoreguidelines-no-malloc)
}
void operator delete[](void* block) noexcept {
  std::free(block);  // NOLINT(cppcoreguidelines-no-malloc)
}
void operator delete[](void* block, std::size_t /*size*/) noexcept {
  std::free(block);  // NOLINT(cppcoreguidelines-no-malloc)
}

namespace circle::server {
namespace {

// Counts the entries and keeps the message of the last, without allocating.
class CountingSink final : public eventlog::Sink {
 public:
  bool write(std::string_view entry) override {
    ++entries;
    const std::size_t at = entry.find("\"_m\":\"");
    const std::size_t from = at == std::string_view::npos ? 0 : at + 6;
    const std::size_t end = entry.find('"', from);
    last_size = std::min(entry.substr(from, end - from).size(), last.size());
    entry.copy(last.data(), last_size, from);
    return true;
  }
  [[nodiscard]] std::string_view last_message() const { return {last.data(), last_size}; }

  int entries = 0;
  std::array<char, 64> last{};
  std::size_t last_size = 0;
};

std::string request(std::int64_t request_number, std::int64_t counter) {
  const protocol::Request data{request_number, counter, 0, 0, 3, 4, "0"};
  std::vector<char> out(protocol::encoded_request_bound(data.Client.size()));
  return std::string(*protocol::encode_request(data, out));
}

class OutOfMemory : public ::testing::Test {
 protected:
  OutOfMemory() {
    // The log takes its buffers with the first entries; then it writes without allocating.
    // A first failure on a fresh client's first answer logs the entry of this test once.
    EXPECT_TRUE(handle("conn"));
    EXPECT_FALSE(handle("not a request"));
    const std::string first_answer = request(0, 0);
    exhausted = true;
    const bool answered = handle(first_answer);
    exhausted = false;
    EXPECT_FALSE(answered);
    EXPECT_EQ(sink_.last_message(), "out of memory");
  }

  // Handles `payload` and logs its outcome as the loop would: true when it was answered.
  bool handle(const std::string& payload) {
    const Outcome outcome = worker_.handler.handle(payload, sender_);
    report(log_, outcome, Status(), sender_);
    return static_cast<bool>(outcome);
  }

  // Handles `payload` with no memory left: true when it was answered all the same; when it
  // was not, the entry says why.
  bool handle_exhausted(const std::string& payload) {
    const int entries = sink_.entries;
    exhausted = true;
    const bool answered = handle(payload);
    exhausted = false;
    if (!answered) {
      EXPECT_EQ(sink_.entries, entries + 1);
      EXPECT_EQ(sink_.last_message(), "out of memory");
    }
    return answered;
  }

  static eventlog::Config config() {
    eventlog::Config config;
    config.layout = eventlog::Layout::json;
    config.level = eventlog::Level::error;
    config.limit = 0;
    return config;
  }

  CountingSink sink_;
  eventlog::Logger log_{"~", config(), sink_};
  LoneWorker worker_;
  net::Address sender_ = *net::resolve("127.0.0.1:1000");
};

TEST_F(OutOfMemory, ARegistrationIsDroppedAndTheNumberKept) {
  int dropped = 0;
  for (int i = 0; i < 300; ++i) {
    const std::int64_t registered = worker_.registered();
    if (handle_exhausted("conn")) {
      ASSERT_EQ(worker_.registered(), registered + 1);
      continue;
    }
    ++dropped;
    ASSERT_EQ(worker_.registered(), registered);
    ASSERT_EQ(worker_.handler.handle("conn", sender_).reply.payload, std::to_string(registered));
  }
  EXPECT_EQ(dropped, 4);  // each new chunk of records: at 64, 128, 192 and 256
}

// Client 0 sends request `request_number(i)` with counter i, for i = 0, 1, 2, ...
void answers_are_dropped_and_nothing_changes(
    LoneWorker& worker, const std::function<bool(const std::string&)>& handle_exhausted,
    const std::function<std::int64_t(std::int64_t)>& request_number, const net::Address& sender) {
  int dropped = 0;
  for (std::int64_t counter = 0; counter < 300; ++counter) {
    const std::int64_t number = request_number(counter);
    const std::string payload = request(number, counter);
    if (handle_exhausted(payload)) {
      continue;
    }
    ++dropped;
    ASSERT_EQ(worker.highest_counter(0), counter - 1);
    ASSERT_EQ(worker.cached(0, number), 0);
    // The same datagram, once memory is back: its counter was never taken.
    ASSERT_EQ(worker.handler.handle(payload, sender).reply.payload,
              std::to_string(number) + ",78.539816");
    ASSERT_EQ(worker.cached(0, number), 78.53981633974483);
  }
  EXPECT_GT(dropped, 5);  // each growth of the client's answers or of the map
}

TEST_F(OutOfMemory, AnAnswerInOrderIsDroppedAndNothingChanges) {
  answers_are_dropped_and_nothing_changes(
      worker_, [this](const std::string& payload) { return handle_exhausted(payload); },
      [](std::int64_t i) { return i; }, sender_);
}

TEST_F(OutOfMemory, AnAnswerOutOfOrderIsDroppedAndNothingChanges) {
  answers_are_dropped_and_nothing_changes(
      worker_, [this](const std::string& payload) { return handle_exhausted(payload); },
      // Never the next in order, always within the client's share: the map grows.
      [](std::int64_t i) { return 1 + i % (kOutOfOrderAnswers - 1); }, sender_);
}

}  // namespace
}  // namespace circle::server
