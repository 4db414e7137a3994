// Costs of the event log: a call whose level is off, whole entries in each layout, the
// call-stack excerpt (kept and found afresh), and failure entries with their call stack.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "eventlog/eventlog.hpp"

// Counts heap allocations, so the benchmarks show that a warm thread formats entries
// without them.
namespace {
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size)) {  // NOLINT: the global allocator itself
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}  // NOLINT
void operator delete(void* p, std::size_t /*size*/) noexcept {
  std::free(p);
}  // NOLINT

namespace {

using circle::eventlog::Config;
using circle::eventlog::Layout;
using circle::eventlog::Level;
using circle::eventlog::Logger;

// Counts the bytes it is given and keeps nothing.
class CountingSink final : public circle::eventlog::Sink {
 public:
  bool write(std::string_view entry) override {
    bytes_ += entry.size();
    return true;
  }
  [[nodiscard]] std::size_t bytes() const { return bytes_; }

 private:
  std::size_t bytes_ = 0;
};

std::string no_stack() {
  return "caller()\nmain";
}

void BM_LevelOff(benchmark::State& state) {
  CountingSink sink;
  Logger log("~", Config{}, sink);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    log.info("successful interaction to client", "result", 78.53981633974483, "client",
             "127.0.0.1:5000");
  }
  benchmark::DoNotOptimize(sink.bytes());
}
BENCHMARK(BM_LevelOff);

void BM_Entry(benchmark::State& state) {
  CountingSink sink;
  Config config;
  config.layout = static_cast<Layout>(state.range(0));
  config.level = Level::info;
  config.colors = true;
  config.stack = no_stack;
  Logger log("~", config, sink);
  log.info("warm-up", "key", "value");
  const long before = allocations.load();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    log.info("successful interaction to client", "result", 78.53981633974483, "client",
             "127.0.0.1:5000");
  }
  state.counters["allocs/entry"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(sink.bytes()));
}
BENCHMARK(BM_Entry)->ArgName("layout")->Arg(0)->Arg(1)->Arg(2);

}  // namespace

// A failure logged from deep in the program: eight frames of its own above the log call, as
// the server's handler and main are, so the whole excerpt lies in code that keeps frame
// pointers (the benchmark library's own frames need not). Outside the anonymous namespace,
// so that the excerpt names these frames as it names the programs' own.
namespace eventlog_bench {

template <int depth>
[[gnu::noinline]] void deep(void (*f)(void*), void* argument) {
  if constexpr (depth == 0) {
    f(argument);
  } else {
    deep<depth - 1>(f, argument);
  }
  // Keeps the call above out of tail position, so every frame stays on the stack.
  asm volatile("" ::: "memory");
}

[[gnu::noinline]] void kept_stack(void* /*unused*/) {
  benchmark::DoNotOptimize(circle::eventlog::call_stack().data());
}

[[gnu::noinline]] void uncached_stack(void* /*unused*/) {
  benchmark::DoNotOptimize(circle::eventlog::uncached_call_stack());
}

[[gnu::noinline]] void failed_send(void* logger) {
  const circle::eventlog::Failure error{"sendto 127.0.0.1:5000: Connection refused"};
  static_cast<circle::eventlog::Logger*>(logger)->error("sending message to client", "error", error,
                                                        "client", "127.0.0.1:5000");
}

[[gnu::noinline]] void duplicate(void* logger) {
  static_cast<circle::eventlog::Logger*>(logger)->error("duplicate package", "error");
}

}  // namespace eventlog_bench

namespace {

using eventlog_bench::deep;

// The excerpt of a call path logged from before: a walk of the frame pointers and a look-up.
void BM_CallStack(benchmark::State& state) {
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    deep<8>(eventlog_bench::kept_stack, nullptr);
  }
}
BENCHMARK(BM_CallStack);

// The same text from the unwinder every time, as a path first logged from costs.
void BM_CallStackUncached(benchmark::State& state) {
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    deep<8>(eventlog_bench::uncached_stack, nullptr);
  }
}
BENCHMARK(BM_CallStackUncached);

// A JSON ERR entry with a failure value, so with its call stack "_c", as the server writes
// when a reply cannot be sent.
void BM_ErrorEntryJson(benchmark::State& state) {
  CountingSink sink;
  Logger log("~", Config{}, sink);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    deep<8>(eventlog_bench::failed_send, &log);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(sink.bytes()));
}
BENCHMARK(BM_ErrorEntryJson);

// A happy ERR entry with its real stack excerpt, as a terminal shows a failure.
void BM_ErrorWithExcerpt(benchmark::State& state) {
  CountingSink sink;
  Config config;
  config.layout = Layout::happy;
  config.colors = true;
  config.stack_excerpt = true;
  Logger log("~", config, sink);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    deep<8>(eventlog_bench::duplicate, &log);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(sink.bytes()));
}
BENCHMARK(BM_ErrorWithExcerpt);

}  // namespace

BENCHMARK_MAIN();
