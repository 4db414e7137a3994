// The cost of the server's handling of one datagram, without a socket: a re-sent request
// answered from the cache, a new request computed and cached, a duplicate, a request that
// names an unknown client, and a registration (without bounds, within a memory bound, and
// refused over its address's rate); and the memory held per registered client and per
// cached answer. The log is configured as off a terminal (JSON, failures only) over a sink that
// drops what it gets.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "eventlog/eventlog.hpp"
#include "net/net.hpp"
#include "protocol/request.hpp"
#include "server/admission.hpp"
#include "server/handler.hpp"
#include "server/settings.hpp"
#include "server/shared_state.hpp"

namespace {

using circle::server::Handler;

class DiscardSink final : public circle::eventlog::Sink {
 public:
  bool write(std::string_view entry) override {
    benchmark::DoNotOptimize(entry.data());
    return true;
  }
};

struct Fixture {
  explicit Fixture(const circle::server::Limits& limits = {}) : state(limits) {}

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

std::size_t heap_in_use() {
  return mallinfo2().uordblks;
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

// Bytes of heap per cached answer for one client, its request numbers in order from 0 as a
// client sends them (range 1 = 0) or scattered far apart (range 1 = 1).
void BM_MemoryPerAnswer(benchmark::State& state) {
  const auto answers = state.range(0);
  const bool scattered = state.range(1) != 0;
  for ([[maybe_unused]] auto _ : state) {
    Fixture fixture;
    (void)fixture.handler.handle("conn", fixture.sender);
    std::vector<std::string> payloads;
    payloads.reserve(static_cast<std::size_t>(answers));
    for (std::int64_t i = 0; i < answers; ++i) {
      payloads.push_back(encode(request(scattered ? i * 1000 + 7 : i, i, 3)));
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

}  // namespace

BENCHMARK_MAIN();
