#include "server/client_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "server/area.hpp"
#include "server/handler.hpp"
#include "server/request.hpp"
#include "server/shared_state.hpp"
#include "server/state_probe_test.hpp"

namespace circle::server {
namespace {

constexpr int kWorkers = 4;

net::Address sender(int port) {
  return *net::resolve("127.0.0.1:" + std::to_string(port));
}

// Runs `work(worker)` on kWorkers threads at once, as the server's workers run.
template <class Work>
void on_workers(const Work& work) {
  std::vector<std::thread> threads;
  threads.reserve(kWorkers);
  for (int worker = 0; worker < kWorkers; ++worker) {
    threads.emplace_back([&work, worker] { work(worker); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
}

TEST(ClientTableOnWorkers, NumbersAreDenseAndEachGivenOnce) {
  constexpr int kEach = 700;  // past several chunks and index growths
  SharedState state;
  ClientTable& clients = state.clients;
  std::vector<std::vector<std::int64_t>> numbers(kWorkers);
  on_workers([&](int worker) {
    for (int i = 0; i < kEach; ++i) {
      const auto registration = clients.register_client(sender(10000 + worker * kEach + i));
      ASSERT_TRUE(registration.number);
      numbers[static_cast<std::size_t>(worker)].push_back(*registration.number);
    }
  });
  std::vector<std::int64_t> all;
  for (const auto& given : numbers) {
    EXPECT_TRUE(std::is_sorted(given.begin(), given.end())) << "increasing for each worker";
    all.insert(all.end(), given.begin(), given.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), std::size_t{kWorkers} * kEach);
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(all[i], static_cast<std::int64_t>(i));
  }
  EXPECT_EQ(clients.registered(), kWorkers * kEach);
}

// A client whose copies reach every worker at once: each counter is accepted once, by one of
// them, and every answer to a request is the same area.
TEST(ClientTableOnWorkers, ACounterIsAcceptedOnceWhateverWorkerTakesIt) {
  constexpr std::int64_t kRequests = 2000;
  SharedState state;
  ClientTable& clients = state.clients;
  const net::Address from = sender(20000);
  ASSERT_EQ(clients.register_client(from).number, 0);
  std::vector<std::atomic<int>> accepted(kRequests);
  std::atomic<int> wrong{0};
  on_workers([&](int /*worker*/) {
    for (std::int64_t counter = 0; counter < kRequests; ++counter) {
      // Request numbers in order and, every fifth, one far out of it.
      const std::int64_t request = counter % 5 == 0 ? 1'000'000 + counter : counter;
      const ClientTable::Answer answer = clients.answer({.request_number = request,
                                                         .transmission_counter = counter,
                                                         .on_circle = {counter, 1},
                                                         .client_number = 0},
                                                        from);
      if (!answer.refusal) {
        ++accepted[static_cast<std::size_t>(counter)];
        wrong += answer.cached.area == circle_area({0, 0}, {counter, 1}) ? 0 : 1;
      } else {
        wrong += answer.refusal.kind == Refusal::Kind::duplicate ? 0 : 1;
      }
    }
  });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(std::all_of(accepted.begin(), accepted.end(), [](const std::atomic<int>& times) {
    return times.load() <= 1;
  })) << "a counter accepted twice";
  EXPECT_EQ(StateProbe::highest_counter(state, 0), kRequests - 1);
  EXPECT_EQ(StateProbe::cached(state, 0, 1), circle_area({0, 0}, {1, 1}));
}

TEST(ClientTableOnWorkers, TheMemoryBoundHoldsForAllOfThem) {
  constexpr std::uint64_t kBound = 64 << 10;
  SharedState state(Limits{kBound, 0});
  ClientTable& clients = state.clients;
  std::atomic<int> refused{0};
  on_workers([&](int worker) {
    for (int i = 0; i < 2000; ++i) {
      const auto registration = clients.register_client(sender(30000 + worker * 2000 + i));
      if (!registration.number) {
        EXPECT_EQ(registration.refusal.kind, Refusal::Kind::too_many_clients);
        ++refused;
        continue;
      }
      // Each answers its own client's requests, growing its list of answers.
      for (std::int64_t request = 0; request < 4; ++request) {
        (void)clients.answer({.request_number = request,
                              .transmission_counter = request,
                              .on_circle = {3, 4},
                              .client_number = *registration.number},
                             sender(30000 + worker * 2000 + i));
      }
    }
  });
  EXPECT_GT(refused.load(), 0);
  EXPECT_LE(state.memory().peak(), kBound);
}

Admission::Clock::time_point frozen_clock() {
  return Admission::Clock::time_point() + std::chrono::hours(1);
}

// Forged requests naming a client that does not exist, towards one address from every
// worker, each with a handler of its own: the notices to that address are bounded for the
// process, not per worker.
TEST(ClientTableOnWorkers, TheNoticeRateHoldsForAllOfThem) {
  constexpr std::uint32_t kRate = 50;
  SharedState state(Limits{std::nullopt, kRate}, frozen_clock);
  std::atomic<int> notices{0};
  on_workers([&](int worker) {
    Handler handler(state);
    for (int i = 0; i < 200; ++i) {
      const Outcome outcome = handler.handle(
          R"({"Numpackage":0,"Globalpackage":0,"Point1x":0,"Point1y":0,"Point2x":3,"Point2y":4,"Client":"7"})",
          sender(40000 + worker));
      EXPECT_EQ(outcome.refusal.kind, Refusal::Kind::unknown_client);
      notices += outcome.reply.kind == Reply::Kind::notice ? 1 : 0;
    }
  });
  EXPECT_EQ(notices.load(), static_cast<int>(kRate)) << "the burst, and no more, on a still clock";
}

}  // namespace
}  // namespace circle::server
