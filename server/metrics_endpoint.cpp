#include "server/metrics_endpoint.hpp"

#include <CivetServer.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <string_view>
#include <utility>

#include "server/shared_state.hpp"

namespace circle::server {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The value of a counter or a gauge.
void set_value(ClientMetric& metric, MetricType type, double value) {
  (type == MetricType::Counter ? metric.counter.value : metric.gauge.value) = value;
}

// A family of one metric per worker, each labelled with its worker's index, and one without a
// label for the registrar when there is one and `with_registrar`, valued by `read`.
template <class Read>
MetricFamily per_worker(const MetricsSources& sources, std::string name, std::string help,
                        MetricType type, Read read, bool with_registrar = true) {
  MetricFamily family{std::move(name), std::move(help), type, {}};
  const ServerCounters& counters = sources.counters;
  for (std::size_t worker = 0; worker < counters.workers.size(); ++worker) {
    ClientMetric metric;
    metric.label = {{"worker", std::to_string(worker)}};
    set_value(metric, type, static_cast<double>(read(*counters.workers[worker])));
    family.metric.push_back(std::move(metric));
  }
  if (with_registrar && counters.registrar != nullptr) {
    ClientMetric metric;
    set_value(metric, type, static_cast<double>(read(*counters.registrar)));
    family.metric.push_back(std::move(metric));
  }
  return family;
}

// A family of a single metric without labels.
MetricFamily single(std::string name, std::string help, MetricType type, double value) {
  ClientMetric metric;
  set_value(metric, type, value);
  return {std::move(name), std::move(help), type, {std::move(metric)}};
}

// True for the fates that the registrar decides.
bool decided_by_registrar(Fate fate) noexcept {
  return fate == Fate::registered || fate == Fate::memory_bound || fate == Fate::out_of_memory ||
         fate == Fate::not_saved;
}

MetricFamily datagrams(const MetricsSources& sources) {
  MetricFamily family{"circle_server_datagrams_received_total",
                      "Datagrams received, by what became of them.",
                      MetricType::Counter,
                      {}};
  const ServerCounters& counters = sources.counters;
  for (std::size_t worker = 0; worker < counters.workers.size(); ++worker) {
    for (std::size_t fate = 0; fate < kFates; ++fate) {
      ClientMetric metric;
      metric.label = {{"outcome", std::string(fate_name(static_cast<Fate>(fate)))},
                      {"worker", std::to_string(worker)}};
      metric.counter.value = static_cast<double>(counters.workers[worker]->datagrams[fate].read());
      family.metric.push_back(std::move(metric));
    }
  }
  // With a state file, the registrations the workers queued end at the registrar.
  if (counters.registrar != nullptr) {
    for (std::size_t fate = 0; fate < kFates; ++fate) {
      if (!decided_by_registrar(static_cast<Fate>(fate))) {
        continue;
      }
      ClientMetric metric;
      metric.label = {{"outcome", std::string(fate_name(static_cast<Fate>(fate)))}};
      metric.counter.value = static_cast<double>(counters.registrar->datagrams[fate].read());
      family.metric.push_back(std::move(metric));
    }
  }
  return family;
}

// The registrar's commits; all 0 without one.
MetricFamily commit_seconds(const MetricsSources& sources) {
  static const RegistrarCounters kNone;
  const RegistrarCounters& registrar =
      sources.counters.registrar != nullptr ? *sources.counters.registrar : kNone;
  MetricFamily family{"circle_server_state_commit_seconds",
                      "Time taken by the state file's transactions of registrations.",
                      MetricType::Histogram,
                      {}};
  ClientMetric metric;
  // The count first: read after the buckets, a commit counted in between would make the
  // +Inf bucket smaller than the one below it.
  const std::uint64_t commits = registrar.commits.read();
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kCommitSecondsBounds.size(); ++i) {
    cumulative += registrar.commit_buckets[i].read();
    metric.histogram.bucket.push_back({std::min(cumulative, commits), kCommitSecondsBounds[i]});
  }
  metric.histogram.bucket.push_back({commits, std::numeric_limits<double>::infinity()});
  metric.histogram.sample_count = commits;
  metric.histogram.sample_sum = static_cast<double>(registrar.commit_nanoseconds.read()) / 1e9;
  family.metric.push_back(std::move(metric));
  return family;
}

std::vector<MetricFamily> collect(const MetricsSources& sources) {
  const ServerCounters& counters = sources.counters;
  const RegistrarCounters* registrar = counters.registrar;
  std::vector<MetricFamily> families;
  families.push_back(datagrams(sources));
  families.push_back(per_worker(sources, "circle_server_replies_sent_total",
                                "Registration replies and answers sent.", MetricType::Counter,
                                [](const ReplyCounters& c) { return c.replies_sent.read(); }));
  families.push_back(per_worker(
      sources, "circle_server_notices_sent_total",
      "Re-registration notices sent to unknown clients.", MetricType::Counter,
      [](const ReplyCounters& c) { return c.notices_sent.read(); }, false));
  families.push_back(per_worker(sources, "circle_server_send_failures_total",
                                "Replies and notices that could not be sent.", MetricType::Counter,
                                [](const ReplyCounters& c) { return c.send_failures.read(); }));
  const Totals totals = sum(counters);
  families.push_back(single("circle_server_clients", "Client numbers given out.", MetricType::Gauge,
                            static_cast<double>(totals.clients)));
  std::uint64_t cached = 0;
  for (const WorkerCounters* worker : counters.workers) {
    cached += worker->answers_cached.read();
  }
  families.push_back(single("circle_server_cached_answers", "Areas cached.", MetricType::Gauge,
                            static_cast<double>(cached)));
  families.push_back(
      single("circle_server_memory_bytes",
             "Memory held by the state, as counted against its bound.", MetricType::Gauge,
             counters.state != nullptr ? static_cast<double>(counters.state->memory().used()) : 0));
  if (sources.memory_bound) {
    families.push_back(single("circle_server_memory_bound_bytes",
                              "The bound on the memory that the state may hold.", MetricType::Gauge,
                              static_cast<double>(*sources.memory_bound)));
  }
  families.push_back(
      single("circle_server_state_commits_total", "State file transactions of registrations.",
             MetricType::Counter,
             registrar != nullptr ? static_cast<double>(registrar->commits.read()) : 0));
  families.push_back(
      single("circle_server_state_commit_failures_total",
             "State file transactions of registrations that failed.", MetricType::Counter,
             registrar != nullptr ? static_cast<double>(registrar->commit_failures.read()) : 0));
  families.push_back(commit_seconds(sources));
  const eventlog::LogCounts log =
      sources.log != nullptr ? sources.log->counts() : eventlog::LogCounts{};
  families.push_back(single("circle_server_log_entries_suppressed_total",
                            "Log entries held back by their message's rate limit.",
                            MetricType::Counter, static_cast<double>(log.suppressed)));
  families.push_back(
      single("circle_server_log_entries_lost_total",
             "Log entries dropped because the log's queue or its output did not take them.",
             MetricType::Counter, static_cast<double>(log.lost)));
  families.push_back(
      single("circle_server_service_notices_failed_total",
             "Notices to the service manager that could not be sent.", MetricType::Counter,
             static_cast<double>(sources.service != nullptr ? sources.service->failures() : 0)));
  families.push_back(single("circle_server_workers", "Workers serving.", MetricType::Gauge,
                            static_cast<double>(counters.workers.size())));
  MetricFamily info = single("circle_server_info", "The server's version.", MetricType::Gauge, 1);
  info.metric.front().label = {{"version", CIRCLE_VERSION}};
  families.push_back(std::move(info));
  return families;
}

// Answers GET /metrics and refuses everything else; the web server calls it on its own
// threads, one answer at a time: the web server writes each answer's Date header with the C
// library's gmtime, whose one result buffer two threads at once would overwrite. Scrapes come
// seconds apart, so they never wait for one another.
class Scrape final : public CivetHandler {
 public:
  explicit Scrape(MetricsSources sources) : sources_(std::move(sources)) {}

  bool handleGet(CivetServer* /*server*/, mg_connection* connection) override {
    const std::lock_guard one_at_a_time(answering_);
    if (!is_metrics(connection)) {
      (void)mg_send_http_error(connection, 404, "%s", "Not found: the metrics are at /metrics\n");
      return true;
    }
    const std::string body = render_metrics(sources_);
    (void)mg_send_http_ok(connection, "text/plain; version=0.0.4; charset=utf-8",
                          static_cast<long long>(body.size()));
    (void)mg_write(connection, body.data(), body.size());
    return true;
  }
  bool handlePost(CivetServer* /*server*/, mg_connection* connection) override {
    return refuse(connection);
  }
  bool handleHead(CivetServer* /*server*/, mg_connection* connection) override {
    return refuse(connection);
  }
  bool handlePut(CivetServer* /*server*/, mg_connection* connection) override {
    return refuse(connection);
  }
  bool handleDelete(CivetServer* /*server*/, mg_connection* connection) override {
    return refuse(connection);
  }
  bool handleOptions(CivetServer* /*server*/, mg_connection* connection) override {
    return refuse(connection);
  }
  bool handlePatch(CivetServer* /*server*/, mg_connection* connection) override {
    return refuse(connection);
  }

 private:
  static bool is_metrics(const mg_connection* connection) {
    const mg_request_info* request = mg_get_request_info(connection);
    return request != nullptr && request->local_uri != nullptr &&
           std::string_view(request->local_uri) == "/metrics";
  }

  // 405 at /metrics, which only GET reads; 404 anywhere else.
  bool refuse(mg_connection* connection) {
    const std::lock_guard one_at_a_time(answering_);
    if (!is_metrics(connection)) {
      (void)mg_send_http_error(connection, 404, "%s", "Not found: the metrics are at /metrics\n");
      return true;
    }
    constexpr std::string_view body = "Method not allowed: /metrics answers GET\n";
    (void)mg_response_header_start(connection, 405);
    (void)mg_response_header_add(connection, "Allow", "GET", -1);
    (void)mg_response_header_add(connection, "Content-Type", "text/plain; charset=utf-8", -1);
    const std::string length = std::to_string(body.size());
    (void)mg_response_header_add(connection, "Content-Length", length.c_str(), -1);
    (void)mg_response_header_send(connection);
    (void)mg_write(connection, body.data(), body.size());
    return true;
  }

  MetricsSources sources_;
  std::mutex answering_;
};

// The web server's own complaints while it starts, such as why it cannot bind: it starts on
// the calling thread and reports them there.
thread_local std::string start_complaint;

int keep_complaint(const mg_connection* /*connection*/, const char* message) {
  if (start_complaint.empty() && message != nullptr) {
    start_complaint = message;
  }
  return 1;  // handled: the web server prints nothing itself
}

}  // namespace

struct MetricsEndpoint::Impl {
  explicit Impl(MetricsSources sources) : scrape(std::move(sources)) {}
  Scrape scrape;  // outlives the server, which calls it until stopped
  std::unique_ptr<CivetServer> server;
};

std::string render_metrics(const MetricsSources& sources) {
  return prometheus::TextSerializer().Serialize(collect(sources));
}

MetricsEndpoint::MetricsEndpoint(std::unique_ptr<Impl> impl, std::uint16_t port) noexcept
    : impl_(std::move(impl)), port_(port) {}

MetricsEndpoint::~MetricsEndpoint() = default;

Result<std::unique_ptr<MetricsEndpoint>> MetricsEndpoint::open(const net::Address& address,
                                                               MetricsSources sources) {
  const std::string listen = address.to_string();
  auto impl = std::make_unique<Impl>(std::move(sources));
  CivetCallbacks callbacks;
  callbacks.log_message = keep_complaint;
  start_complaint.clear();
  try {
    // A scraper sends its request as soon as it has connected: a connection whose request
    // is not whole after half a second is closed, so idle or slow connections hold one of
    // the serving threads briefly, never for good, and a scrape behind 200 of them waits a
    // few seconds at most.
    impl->server = std::make_unique<CivetServer>(
        std::vector<std::string>{"listening_ports", listen, "num_threads", "16",
                                 "request_timeout_ms", "500", "enable_keep_alive", "no"},
        &callbacks);
    impl->server->addHandler("/", impl->scrape);
    const std::vector<int> ports = impl->server->getListeningPorts();
    const auto port = static_cast<std::uint16_t>(ports.empty() ? 0 : ports.front());
    return std::unique_ptr<MetricsEndpoint>(new MetricsEndpoint(std::move(impl), port));
  } catch (const std::exception& failure) {
    std::string description = "listen on " + listen + ": ";
    description.append(start_complaint.empty() ? failure.what() : start_complaint);
    return Error(ErrorKind::system, std::move(description));
  }
}

}  // namespace circle::server
