// The server's metrics for a monitoring system that scrapes them, on the address that
// CIRCLE_SERVER_METRICS names: HTTP GET /metrics in the Prometheus text format, from the
// workers' and the registrar's counters (server/metrics.hpp), the shared state's figures and
// the process's own, read when a scrape asks; /healthz, which tells a prober whether the
// server serves; and a landing page at / that links both. The endpoint serves from a thread
// of its own, waiting on all its connections at once, and takes no lock that a worker takes,
// so idle or slow connections hold a descriptor each and never a thread: within its limits
// (EndpointLimits) a scrape is answered at once however many are held open.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "eventlog/eventlog.hpp"
#include "net/net.hpp"
#include "result/result.hpp"
#include "server/metrics.hpp"
#include "server/service.hpp"

namespace circle::server {

// Where the figures of a scrape come from; everything named must outlive the endpoint.
struct MetricsSources {
  // The workers' counts, each labelled worker="N" by its worker's index; the registrar's
  // worker="registrar".
  ServerCounters counters;
  // For the entries suppressed and lost (none: 0), and the web server's complaints.
  eventlog::Logger* log = nullptr;
  const ServiceManager* service = nullptr;    // for the notices that failed; none: 0
  std::optional<std::uint64_t> memory_bound;  // bytes; none: not exposed
};

// The metrics of `sources` as one scrape answers them, in the Prometheus text format: every
// family with one label set for all its series, the process's standard figures (absent when
// /proc cannot be read) and circle_server_info with the version and the settings that shape
// the figures.
[[nodiscard]] std::string render_metrics(const MetricsSources& sources);

// The connections that a scraper from one address needs: one kept alive per Prometheus
// server, another for a person's circle-stats or curl, a few more behind a shared address.
inline constexpr unsigned kMetricsConnectionsPerAddress = 16;
// How long a connection may stay silent, before its request or between two of them: a
// scraper sends its request as soon as it has connected.
inline constexpr unsigned kMetricsIdleSeconds = 2;
// The most connections the endpoint holds at once, from every address together.
inline constexpr unsigned kMostMetricsConnections = 16384;

// What one endpoint allows its clients.
struct EndpointLimits {
  unsigned per_address = kMetricsConnectionsPerAddress;  // beyond it, closed on arrival
  unsigned idle_seconds = kMetricsIdleSeconds;           // then closed
  unsigned connections = kMostMetricsConnections;        // at most; see MetricsEndpoint::open
};

// How /healthz answers: 503 until the server serves, 200 while it serves, 503 once it stops.
enum class Health : std::uint8_t { starting, serving, stopping };

// An HTTP server that answers GET (and HEAD) at /metrics, /healthz and /; 404 for any other
// path, 405 for another method at one of those.
class MetricsEndpoint {
 public:
  // Listens on `address` (IPv4, or IPv6 taking IPv4 too where the system lets it), port 0
  // choosing a free one; fails when it cannot. The process's soft limit on descriptors is
  // raised towards its hard limit so that the connections fit beside what the server holds
  // already; where the hard limit leaves less room, the endpoint holds fewer connections.
  [[nodiscard]] static Result<std::unique_ptr<MetricsEndpoint>> open(
      const net::Address& address, MetricsSources sources, const EndpointLimits& limits = {});
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;
  // Stops serving: the connections are closed, an answer under way is finished first.
  ~MetricsEndpoint();

  // The port it listens on.
  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  // The connections it holds at most, as its limits and the descriptors left allowed.
  [[nodiscard]] unsigned connection_limit() const noexcept { return connection_limit_; }

  // What /healthz tells from now on; any thread may set it.
  void set_health(Health health) noexcept;

 private:
  struct Impl;
  MetricsEndpoint(std::unique_ptr<Impl> impl, std::uint16_t port,
                  unsigned connection_limit) noexcept;

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_;
  unsigned connection_limit_;
};

}  // namespace circle::server
