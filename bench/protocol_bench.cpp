// Costs of the datagram codecs on the paths every request takes: encoding a request (the
// client), decoding it (the server), and formatting the answer (the server). Each runs on a
// short request, as a client's first requests look, and on one of 127 bytes, the longest
// with client number 0 that still fits the receive buffer.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/datagram.hpp"
#include "protocol/request.hpp"

namespace {

using circle::protocol::Request;

// range(0): 0 for the short request, 1 for the long one.
Request sample(std::int64_t which) {
  if (which == 0) {
    return {0, 0, 0, 0, 3, 4, "0"};
  }
  return {3, 7, -12345678, -12345678, -12345678, -12345678, "0"};
}

void BM_EncodeRequest(benchmark::State& state) {
  Request data = sample(state.range(0));
  std::vector<char> out(circle::protocol::encoded_request_bound(data.Client.size()));
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    ++data.Globalpackage;
    auto encoded = circle::protocol::encode_request(data, out);
    benchmark::DoNotOptimize(encoded);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeRequest)->ArgName("long")->Arg(0)->Arg(1);

void BM_DecodeRequest(benchmark::State& state) {
  // A batch of distinct payloads, as the server sees them (each re-send has a new counter).
  Request data = sample(state.range(0));
  std::vector<char> out(circle::protocol::encoded_request_bound(data.Client.size()));
  std::vector<std::string> batch;
  for (int i = 0; i < 1024; ++i) {
    data.Globalpackage = i;
    batch.emplace_back(*circle::protocol::encode_request(data, out));
  }
  circle::protocol::RequestDecoder decoder;
  std::size_t at = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    auto decoded = decoder.decode(batch[at]);
    benchmark::DoNotOptimize(decoded);
    at = (at + 1) % batch.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeRequest)->ArgName("long")->Arg(0)->Arg(1);

// range(0): 0 for 25 pi, 1 for the largest area (a 39-digit integer part).
void BM_FormatAnswer(benchmark::State& state) {
  const double area = state.range(0) == 0 ? 78.53981633974483 : 2.6725714601624168e38;
  std::array<char, circle::protocol::kMaxAnswerChars> out{};
  std::int64_t request = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    auto answer = circle::protocol::format_answer(request++, area, out);
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatAnswer)->ArgName("huge")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
