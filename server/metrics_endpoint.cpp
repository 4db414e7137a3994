#include "server/metrics_endpoint.hpp"

#include <microhttpd.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string_view>
#include <utility>

#include "result/system_failure.hpp"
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

// The label of the registrar's series in the families that the workers share with it, so that
// every series of a family has the same label set.
constexpr std::string_view kRegistrarLabel = "registrar";

// A family of one metric per worker, each labelled with its worker's index, and one labelled
// worker="registrar" for the registrar when there is one and `with_registrar`, valued by
// `read`.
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
    metric.label = {{"worker", std::string(kRegistrarLabel)}};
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
      metric.label = {{"outcome", std::string(fate_name(static_cast<Fate>(fate)))},
                      {"worker", std::string(kRegistrarLabel)}};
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
  MetricFamily family{
      "circle_server_state_commit_seconds",
      "Time taken by the state file's transactions of registrations and of the sweep's "
      "activities and removals.",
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

// The clients forgotten, by why.
MetricFamily clients_forgotten(const MetricsSources& sources) {
  MetricFamily family{"circle_server_clients_forgotten_total",
                      "Clients forgotten: idle for the idle time, or idle the longest when a "
                      "registration needed their room.",
                      MetricType::Counter,
                      {}};
  const SharedState* state = sources.counters.state;
  for (const auto& [reason, name] : {std::pair{ForgetReason::idle, "idle"},
                                     std::pair{ForgetReason::memory_bound, "memory_bound"}}) {
    ClientMetric metric;
    metric.label = {{"reason", name}};
    metric.counter.value =
        state != nullptr ? static_cast<double>(state->clients.forgotten(reason)) : 0;
    family.metric.push_back(std::move(metric));
  }
  return family;
}

// The standard process metrics, as every Prometheus client library exports them; none when
// /proc cannot be read, so a scrape shows them missing rather than wrong.
void append_process_families(std::vector<MetricFamily>& families) {
  const Result<ProcessFigures> process = read_process_figures();
  if (!process) {
    return;
  }
  families.push_back(single("process_cpu_seconds_total",
                            "Total user and system CPU time spent in seconds.", MetricType::Counter,
                            process->cpu_seconds));
  families.push_back(single("process_open_fds", "Number of open file descriptors.",
                            MetricType::Gauge, static_cast<double>(process->open_fds)));
  families.push_back(single("process_max_fds", "Maximum number of open file descriptors.",
                            MetricType::Gauge, static_cast<double>(process->max_fds)));
  families.push_back(single("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                            MetricType::Gauge, static_cast<double>(process->virtual_bytes)));
  families.push_back(single("process_resident_memory_bytes", "Resident memory size in bytes.",
                            MetricType::Gauge, static_cast<double>(process->resident_bytes)));
  families.push_back(single("process_start_time_seconds",
                            "Start time of the process since unix epoch in seconds.",
                            MetricType::Gauge, process->start_time_seconds));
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
  families.push_back(single("circle_server_clients", "Clients known: given out, not forgotten.",
                            MetricType::Gauge, static_cast<double>(totals.clients)));
  families.push_back(clients_forgotten(sources));
  std::uint64_t cached = 0;
  for (const WorkerCounters* worker : counters.workers) {
    cached += worker->answers_cached.read();
  }
  if (counters.state != nullptr) {
    // Read after the cached, so that the difference never goes below what the cache holds.
    cached -= std::min(cached, counters.state->clients.answers_forgotten());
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
      single("circle_server_state_commits_total",
             "State file transactions of registrations and of the sweep's activities and removals.",
             MetricType::Counter,
             registrar != nullptr ? static_cast<double>(registrar->commits.read()) : 0));
  families.push_back(
      single("circle_server_state_commit_failures_total",
             "State file transactions of registrations and of the sweep's activities and removals "
             "that failed.",
             MetricType::Counter,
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
  MetricFamily info =
      single("circle_server_info", "The server's version and the settings that shape its figures.",
             MetricType::Gauge, 1);
  info.metric.front().label = {
      {"memory_bound", sources.memory_bound ? std::to_string(*sources.memory_bound) : "none"},
      {"state", registrar != nullptr ? "file" : "memory"},
      {"version", CIRCLE_VERSION},
      {"workers", std::to_string(counters.workers.size())}};
  families.push_back(std::move(info));
  append_process_families(families);
  return families;
}

// The text of the page at /: what the endpoint serves, for a person who opens it in a browser.
constexpr std::string_view kLandingPage =
    "<!DOCTYPE html>\n"
    "<html><head><meta charset=\"utf-8\"><title>circle server</title></head>\n"
    "<body><h1>circle server</h1>\n"
    "<p><a href=\"/metrics\">/metrics</a>: the server's metrics, in the Prometheus text "
    "format</p>\n"
    "<p><a href=\"/healthz\">/healthz</a>: 200 while the server serves, 503 while it starts or "
    "stops</p>\n"
    "</body></html>\n";

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// One whole answer: the status, its body and type, and Allow for a 405.
MHD_Result send(MHD_Connection* connection, unsigned status, std::string_view body,
                std::string_view type, bool allow = false) {
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()),  // NOLINT(cppcoreguidelines-pro-type-const-cast)
      MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) {
    return MHD_NO;  // no memory for it: the connection is closed
  }
  (void)MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, std::string(type).c_str());
  if (allow) {
    (void)MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  }
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

// A complaint of the web server's as one line: the text its format and arguments make.
std::string complaint_text(const char* format, va_list arguments) {
  std::array<char, 512> text{};
  (void)std::vsnprintf(text.data(), text.size(), format, arguments);
  std::string line = text.data();
  // It names the port it was given apart, 0 beside a whole address: the address is named
  // already.
  constexpr std::string_view kBindFailed = "Failed to bind to port ";
  if (const std::size_t reason = line.find(": ");
      line.starts_with(kBindFailed) && reason != std::string::npos) {
    line.replace(0, reason, "bind");
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) {
    line.pop_back();
  }
  return line;
}

// Raises the soft limit on descriptors towards the hard one, so that `wanted` more fit beside
// those the process holds; returns how many of them fit.
Result<unsigned> make_room_for(unsigned wanted, std::uint64_t open) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return system_failure("getrlimit RLIMIT_NOFILE", errno);
  }
  // Room for the descriptors the server opens later (the state file's journal, a scrape's
  // reading of /proc) beside those open now.
  constexpr std::uint64_t kMargin = 64;
  const std::uint64_t needed = open + kMargin + wanted;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    rlimit raised = limit;
    raised.rlim_cur =
        limit.rlim_max == RLIM_INFINITY ? needed : std::min<rlim_t>(needed, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return system_failure("setrlimit RLIMIT_NOFILE", errno);
    }
    limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) {
    return wanted;
  }
  const std::uint64_t room = limit.rlim_cur > open + kMargin ? limit.rlim_cur - open - kMargin : 0;
  return static_cast<unsigned>(room);
}

}  // namespace

struct MetricsEndpoint::Impl {
  explicit Impl(MetricsSources figures) : sources(std::move(figures)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (daemon != nullptr) {
      MHD_stop_daemon(daemon);
    }
  }

  // Answers one request, on the web server's thread; `path` and `method` as the request line
  // gives them.
  MHD_Result answer(MHD_Connection* connection, std::string_view path, std::string_view method) {
    if (path != "/metrics" && path != "/healthz" && path != "/") {
      return send(connection, MHD_HTTP_NOT_FOUND, "Not found: the metrics are at /metrics\n",
                  kPlainText);
    }
    if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD) {
      return send(connection, MHD_HTTP_METHOD_NOT_ALLOWED,
                  "Method not allowed: " + std::string(path) + " answers GET\n", kPlainText, true);
    }
    if (path == "/metrics") {
      return send(connection, MHD_HTTP_OK, render_metrics(sources),
                  "text/plain; version=0.0.4; charset=utf-8");
    }
    if (path == "/") {
      return send(connection, MHD_HTTP_OK, kLandingPage, "text/html; charset=utf-8");
    }
    switch (health.load(std::memory_order_relaxed)) {
      case Health::serving:
        return send(connection, MHD_HTTP_OK, "serving\n", kPlainText);
      case Health::starting:
        return send(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "starting\n", kPlainText);
      case Health::stopping:
        break;
    }
    return send(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "stopping\n", kPlainText);
  }

  static MHD_Result on_request(void* context, MHD_Connection* connection, const char* url,
                               const char* method, const char* /*version*/, const char* /*upload*/,
                               std::size_t* /*upload_size*/, void** /*request_state*/) {
    // Answered on its first call, once the head is in: a body, if any, is never read.
    return static_cast<Impl*>(context)->answer(connection, url != nullptr ? url : "",
                                               method != nullptr ? method : "");
  }

  // The web server's complaints: kept while it starts, for the failure of its start (why it
  // cannot bind); once it serves, each is a Warning, such as a connection closed at a limit or
  // a request too big. Whoever connects can cause them at will, so they are rate-limited.
  static void on_complaint(void* context, const char* format, va_list arguments) {
    if (format == nullptr) {
      return;
    }
    auto& impl = *static_cast<Impl*>(context);
    std::string line = complaint_text(format, arguments);
    {
      const std::lock_guard lock(impl.starting_mutex);
      if (impl.starting) {
        if (impl.start_complaint.empty()) {
          impl.start_complaint = std::move(line);
        }
        return;
      }
    }
    if (impl.sources.log != nullptr) {
      impl.sources.log->warn(eventlog::caused_by_sender, "metrics endpoint", "error",
                             std::string_view(line));
    }
  }

  MetricsSources sources;
  std::atomic<Health> health{Health::starting};
  std::mutex starting_mutex;
  bool starting = true;         // under starting_mutex
  std::string start_complaint;  // under starting_mutex
  MHD_Daemon* daemon = nullptr;
};

std::string render_metrics(const MetricsSources& sources) {
  return prometheus::TextSerializer().Serialize(collect(sources));
}

MetricsEndpoint::MetricsEndpoint(std::unique_ptr<Impl> impl, std::uint16_t port,
                                 unsigned connection_limit) noexcept
    : impl_(std::move(impl)), port_(port), connection_limit_(connection_limit) {}

MetricsEndpoint::~MetricsEndpoint() = default;

void MetricsEndpoint::set_health(Health health) noexcept {
  impl_->health.store(health, std::memory_order_relaxed);
}

Result<std::unique_ptr<MetricsEndpoint>> MetricsEndpoint::open(const net::Address& address,
                                                               MetricsSources sources,
                                                               const EndpointLimits& limits) {
  const std::string listen = address.to_string();
  const Result<std::uint64_t> open_fds = count_open_fds();
  const Result<unsigned> room = make_room_for(limits.connections, open_fds ? *open_fds : 0);
  if (!room) {
    return Error(room.error().kind(), "listen on " + listen + ": " + room.error().description(),
                 room.error().system_error());
  }
  if (*room == 0) {
    return Error(
        ErrorKind::system,
        "listen on " + listen + ": the limit on open files leaves no room for a connection");
  }
  auto impl = std::make_unique<Impl>(std::move(sources));
  unsigned flags =
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_USE_ERROR_LOG;
  if (address.family() == AF_INET6) {
    flags |= MHD_USE_DUAL_STACK;
  }
  // A connection that sends nothing is closed after a short silence; one address holds a
  // scraper's few connections at most; a request's head has to fit in a few kilobytes. Within
  // these a thousand drip-fed connections cost a descriptor and a few pages each.
  constexpr std::size_t kConnectionBytes = 8192;
  constexpr unsigned kBacklog = 1024;
  impl->daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Impl::on_request, impl.get(),
                                  // First, so that it hears every complaint.
                                  MHD_OPTION_EXTERNAL_LOGGER, &Impl::on_complaint, impl.get(),
                                  MHD_OPTION_SOCK_ADDR, address.data(), MHD_OPTION_CONNECTION_LIMIT,
                                  *room, MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits.per_address,
                                  MHD_OPTION_CONNECTION_TIMEOUT, limits.idle_seconds,
                                  MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionBytes,
                                  MHD_OPTION_LISTEN_BACKLOG_SIZE, kBacklog, MHD_OPTION_END);
  {
    const std::lock_guard lock(impl->starting_mutex);
    impl->starting = false;
    if (impl->daemon == nullptr) {
      std::string description = "listen on " + listen + ": ";
      description.append(impl->start_complaint.empty() ? "the web server did not start"
                                                       : impl->start_complaint);
      return Error(ErrorKind::system, std::move(description));
    }
  }
  const MHD_DaemonInfo* bound = MHD_get_daemon_info(impl->daemon, MHD_DAEMON_INFO_BIND_PORT);
  const std::uint16_t port = bound != nullptr ? bound->port : 0;
  return std::unique_ptr<MetricsEndpoint>(new MetricsEndpoint(std::move(impl), port, *room));
}

}  // namespace circle::server
