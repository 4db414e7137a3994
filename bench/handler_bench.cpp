// The cost of the server's handling of one datagram, without a socket: a re-sent request
// answered from the cache, a new request computed and cached, a duplicate, a request that
// names an unknown client, and a registration (without bounds, within a memory bound, and
// refused over its address's rate); the memory held per registered client and per cached
// answer; and a pass of the sweep of idle clients over millions of them. The log is configured as
// off a terminal (JSON, failures only) over a sink that drops what it gets.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "eventlog/eventlog.hpp"
#include "net/net.hpp"
#include "protocol/request.hpp"
#include "server/admission.hpp"
#include "server/answer_cache.hpp"
#include "server/handler.hpp"
#include "server/idle_sweep.hpp"
#include "server/settings.hpp"
#include "server/shared_state.hpp"

namespace {

using circle::server::Handler;
using Clock = std::chrono::steady_clock;

class DiscardSink final : public circle::eventlog::Sink {
 public:
  bool write(std::string_view entry) override {
    benchmark::DoNotOptimize(entry.data());
    return true;
  }
};

struct Fixture {
  explicit Fixture(const circle::server::Limits& limits = {},
                   circle::server::Admission::Clock::time_point (*clock)() = nullptr)
      : state(limits, clock) {}

  DiscardSink sink;
  circle::eventlog::Logger log{"~", circle::eventlog::Config{}, sink};
  circle::server::SharedState state;
  Handler handler{state};
  circle::net::Address sender = *circle::net::resolve("127.0.0.1:40000");
  circle::net::Address stranger = *circle::net::resolve("127.0.0.1:40001");
};

std::string encode(const circle::protocol::Request& data) {
  std::vector<char> out(circle::protocol::encoded_request_bound(data.Client.size()));
  return std::string(*circle::protocol::encode_request(data, out));
}

// Feeds the handler one payload per iteration from batches that `make(i)` builds for the
// running index i; building a batch is left out of the time.
template <class Make>
void run(benchmark::State& state, Fixture& fixture, const circle::net::Address& from, Make make) {
  constexpr std::size_t kBatch = 4096;
  std::vector<std::string> batch(kBatch);
  std::int64_t next = 0;
  std::size_t at = kBatch;
  for ([[maybe_unused]] auto _ : state) {
    if (at == kBatch) {
      state.PauseTiming();
      for (auto& payload : batch) {
        payload = make(next++);
      }
      at = 0;
      state.ResumeTiming();
    }
    // Logged as the loop logs it, so that a refusal costs what its entry costs.
    const auto outcome = fixture.handler.handle(batch[at++], from);
    circle::server::report(fixture.log, outcome, circle::Status(), from);
    benchmark::DoNotOptimize(outcome.reply.payload.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// Request `request_number` of client 0, sent with `counter`, for a circle whose size grows
// with `point`.
circle::protocol::Request request(std::int64_t request_number, std::int64_t counter,
                                  std::int64_t point) {
  return {request_number, counter, -point, 12, point, 345, "0"};
}

void BM_CacheHit(benchmark::State& state) {
  Fixture fixture;
  (void)fixture.handler.handle("conn", fixture.sender);
  (void)fixture.handler.handle(encode(request(0, 0, 3)), fixture.sender);
  run(state, fixture, fixture.sender, [](std::int64_t i) { return encode(request(0, i + 1, 3)); });
}
BENCHMARK(BM_CacheHit);

// The request decoder alone on the same payloads as BM_CacheHit: the part of the handling
// that the decoder takes.
void BM_DecodeOnly(benchmark::State& state) {
  circle::protocol::RequestDecoder decoder;
  constexpr std::size_t kBatch = 4096;
  std::vector<std::string> batch(kBatch);
  for (std::size_t i = 0; i < kBatch; ++i) {
    batch[i] = encode(request(0, static_cast<std::int64_t>(i) + 1, 3));
  }
  std::size_t at = 0;
  for ([[maybe_unused]] auto _ : state) {
    auto data = decoder.decode(batch[at]);
    benchmark::DoNotOptimize(data);
    at = (at + 1) % kBatch;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeOnly);

void BM_CacheMiss(benchmark::State& state) {
  Fixture fixture;
  (void)fixture.handler.handle("conn", fixture.sender);
  run(state, fixture, fixture.sender,
      [](std::int64_t i) { return encode(request(i, i, 1000 + i % 9999)); });
}
BENCHMARK(BM_CacheMiss);

void BM_Duplicate(benchmark::State& state) {
  Fixture fixture;
  (void)fixture.handler.handle("conn", fixture.sender);
  std::string accepted = encode(request(0, 0, 3));
  (void)fixture.handler.handle(accepted, fixture.sender);
  run(state, fixture, fixture.sender, [&](std::int64_t /*i*/) { return accepted; });
}
BENCHMARK(BM_Duplicate);

void BM_UnknownClient(benchmark::State& state) {
  Fixture fixture;
  (void)fixture.handler.handle("conn", fixture.sender);
  run(state, fixture, fixture.stranger, [](std::int64_t i) { return encode(request(0, i, 3)); });
}
BENCHMARK(BM_UnknownClient);

// Registrations from one address: `limits` decides what they cost.
void registrations(benchmark::State& state, const circle::server::Limits& limits) {
  Fixture fixture(limits);
  for ([[maybe_unused]] auto _ : state) {
    benchmark::DoNotOptimize(fixture.handler.handle("conn", fixture.sender).reply.payload.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Registration(benchmark::State& state) {
  registrations(state, {});
}
// Each registration adds a client, so the runs are bounded to a million of them.
BENCHMARK(BM_Registration)->Iterations(1'000'000);

// The same within a memory bound that is never reached: the cost of the account.
void BM_RegistrationWithinABound(benchmark::State& state) {
  registrations(state, {std::uint64_t{1} << 40, 0});
}
BENCHMARK(BM_RegistrationWithinABound)->Iterations(1'000'000);

// After the burst of the default rate, every registration is refused (one rate-limited ERR
// entry in JSON).
void BM_RegistrationOverTheRate(benchmark::State& state) {
  registrations(state, {std::nullopt, circle::server::kDefaultRegistrationsPerSecond});
}
BENCHMARK(BM_RegistrationOverTheRate);

// The heap's blocks and the blocks mapped apart, which a list of answers moves into once it
// grows past the allocator's threshold.
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Bytes of heap per registered client, with no answers cached.
void BM_MemoryPerClient(benchmark::State& state) {
  const auto clients = static_cast<std::size_t>(state.range(0));
  for ([[maybe_unused]] auto _ : state) {
    Fixture fixture;
    const std::size_t before = heap_in_use();
    for (std::size_t i = 0; i < clients; ++i) {
      benchmark::DoNotOptimize(fixture.handler.handle("conn", fixture.sender).reply.payload.data());
    }
    state.counters["bytes_per_client"] =
        static_cast<double>(heap_in_use() - before) / static_cast<double>(clients);
  }
}
BENCHMARK(BM_MemoryPerClient)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Bytes of heap per cached answer, the request numbers in order from 0 as a client sends
// them, all of one client (range 1 = 0), or out of order: each client's share of them, 1 to
// 63 ahead of its next (range 1 = 1).
void BM_MemoryPerAnswer(benchmark::State& state) {
  const auto answers = state.range(0);
  const bool scattered = state.range(1) != 0;
  constexpr std::int64_t kAhead = circle::server::kOutOfOrderAnswers - 1;
  for ([[maybe_unused]] auto _ : state) {
    Fixture fixture;
    const std::int64_t clients = scattered ? (answers + kAhead - 1) / kAhead : 1;
    for (std::int64_t client = 0; client < clients; ++client) {
      (void)fixture.handler.handle("conn", fixture.sender);
    }
    std::vector<std::string> payloads;
    payloads.reserve(static_cast<std::size_t>(answers));
    for (std::int64_t i = 0; i < answers; ++i) {
      circle::protocol::Request data = request(scattered ? 1 + i % kAhead : i, i, 3);
      data.Client = std::to_string(scattered ? i / kAhead : 0);
      payloads.push_back(encode(data));
    }
    const std::size_t before = heap_in_use();
    for (const auto& payload : payloads) {
      benchmark::DoNotOptimize(
          fixture.handler.handle(payload, fixture.sender).reply.payload.data());
    }
    state.counters["bytes_per_answer"] =
        static_cast<double>(heap_in_use() - before) / static_cast<double>(answers);
  }
}
BENCHMARK(BM_MemoryPerAnswer)
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The tests' clock for the sweep, which the benchmark moves itself.
std::int64_t sweep_now_ms = 0;
circle::server::Admission::Clock::time_point sweep_clock() {
  return circle::server::Admission::Clock::time_point(std::chrono::milliseconds(sweep_now_ms));
}

// One pass of the sweep over range(0) live clients, each with one answer cached, on the
// thread that sweeps (the registrar's or the sweeper's): none forgotten (range(1) = 0), the
// clients idle the longest gathered, as a server passes once a minute; or every one forgotten
// (range(1) = 1), its record and answers freed and its chunk given back. The time is the
// whole pass; "p99_part_us" and "longest_part_us" the parts' times, most of which a part
// holds the registration lock for (a registering worker without a state file waits at most
// that long; every other worker waits at most for the forgetting of one client); "parts"
// how many there were.
void BM_SweepPass(benchmark::State& state) {
  const auto clients = state.range(0);
  const bool forgetting = state.range(1) != 0;
  for ([[maybe_unused]] auto _ : state) {
    state.PauseTiming();
    sweep_now_ms = 0;
    auto fixture = std::make_unique<Fixture>(
        circle::server::Limits{std::nullopt, 0, std::chrono::hours(1), std::chrono::seconds(60)},
        sweep_clock);
    for (std::int64_t client = 0; client < clients; ++client) {
      (void)fixture->handler.handle("conn", fixture->sender);
      circle::protocol::Request data = request(0, 0, 3);
      data.Client = std::to_string(client);
      (void)fixture->handler.handle(encode(data), fixture->sender);
    }
    sweep_now_ms += forgetting ? 7'200'000 : 60'000;
    circle::server::IdleSweep sweep(fixture->state);
    std::vector<Clock::duration> parts;
    parts.reserve(1 << 20);
    state.ResumeTiming();
    for (bool more = true; more;) {
      const auto began = Clock::now();
      more = sweep.step();
      sweep.swept().forgotten.clear();
      sweep.swept().active.clear();
      parts.push_back(Clock::now() - began);
    }
    state.PauseTiming();
    std::sort(parts.begin(), parts.end());
    const auto us = [](Clock::duration d) {
      return std::chrono::duration<double, std::micro>(d).count();
    };
    state.counters["parts"] = static_cast<double>(parts.size());
    state.counters["p99_part_us"] = us(parts[parts.size() * 99 / 100]);
    state.counters["longest_part_us"] = us(parts.back());
    state.counters["live_after"] = static_cast<double>(fixture->state.clients.live());
    fixture.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SweepPass)
    ->Args({3'000'000, 0})
    ->Args({3'000'000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
