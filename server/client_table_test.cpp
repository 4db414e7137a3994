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
#include "server/idle_sweep.hpp"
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
    ClientTable::Reader reader(clients);
    for (std::int64_t counter = 0; counter < kRequests; ++counter) {
      // Request numbers in order and, every fifth, one far out of it.
      const std::int64_t request = counter % 5 == 0 ? 1'000'000 + counter : counter;
      const ClientTable::Answer answer = clients.answer({.request_number = request,
                                                         .transmission_counter = counter,
                                                         .on_circle = {counter, 1},
                                                         .client_number = 0},
                                                        from, reader);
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
    ClientTable::Reader reader(clients);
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
                             sender(30000 + worker * 2000 + i), reader);
      }
    }
  });
  EXPECT_GT(refused.load(), 0);
  EXPECT_LE(state.memory().peak(), kBound);
}

std::atomic<std::int64_t> sweep_clock_ms{0};
Admission::Clock::time_point sweep_clock() {
  return Admission::Clock::time_point(std::chrono::milliseconds(sweep_clock_ms.load()));
}

// Workers asking for clients old and new while the sweep forgets them and frees their chunks:
// a worker never reads a chunk freed (the sanitizers' builds would catch it), and every
// request is answered with its own area, or refused because its client is forgotten or the
// copy came late.
TEST(ClientTableOnWorkers, NoWorkerSeesAChunkFreedUnderIt) {
  SharedState state(Limits{std::nullopt, 0, std::chrono::seconds(1), std::chrono::seconds(0)},
                    sweep_clock);
  ClientTable& clients = state.clients;
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> counter{0};
  std::atomic<int> wrong{0};
  std::atomic<int> answered{0};
  std::thread sweeper([&] {
    IdleSweep sweep(state);
    for (int round = 0; round < 60; ++round) {
      for (int i = 0; i < 3 * 64; ++i) {
        const auto number = clients.registered();
        ASSERT_EQ(clients.register_client(sender(1000 + static_cast<int>(number % 60000))).number,
                  number);
      }
      sweep_clock_ms += 400;
      while (sweep.step()) {
      }
    }
    done = true;
  });
  on_workers([&](int worker) {
    ClientTable::Reader reader(clients);
    std::uint64_t pick = static_cast<std::uint64_t>(worker) * 7919;
    while (!done.load()) {
      const std::int64_t registered = clients.registered();
      if (registered == 0) {
        continue;
      }
      pick = pick * 6364136223846793005U + 1442695040888963407U;
      const auto number =
          static_cast<std::int64_t>((pick >> 33U) % static_cast<std::uint64_t>(registered));
      const std::int64_t px = number % 1000;
      const ClientTable::Answer answer =
          clients.answer({.request_number = 0,
                          .transmission_counter = counter++,
                          .on_circle = {px, 1},
                          .client_number = number},
                         sender(1000 + static_cast<int>(number % 60000)), reader);
      if (!answer.refusal) {
        ++answered;
        wrong += answer.cached.area == circle_area({0, 0}, {px, 1}) ? 0 : 1;
      } else {
        wrong += answer.refusal.kind == Refusal::Kind::duplicate ||
                         (answer.refusal.kind == Refusal::Kind::unknown_client &&
                          answer.refusal.forgotten)
                     ? 0
                     : 1;
      }
    }
  });
  sweeper.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(answered.load(), 0);
  EXPECT_GT(clients.forgotten(ForgetReason::idle), 0U);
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
