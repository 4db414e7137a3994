// The server's metrics for a monitoring system that scrapes them: HTTP GET /metrics on the
// address that CIRCLE_SERVER_METRICS names, answered in the Prometheus text format from the
// workers' and the registrar's counters (server/metrics.hpp) and the client table's figures,
// read when a scrape asks. The endpoint serves on threads of its own and takes no lock that a
// worker takes.
#pragma once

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
  // The workers' counts, each labelled by its worker's index; the registrar's, unlabelled.
  ServerCounters counters;
  const eventlog::Logger* log = nullptr;      // for the entries suppressed and lost; none: 0
  const ServiceManager* service = nullptr;    // for the notices that failed; none: 0
  std::optional<std::uint64_t> memory_bound;  // bytes; none: not exposed
};

// The metrics of `sources` as one scrape answers them, in the Prometheus text format.
[[nodiscard]] std::string render_metrics(const MetricsSources& sources);

// An HTTP server that answers GET /metrics; 404 for any other path, 405 for another method.
class MetricsEndpoint {
 public:
  // Listens on `address`, port 0 choosing a free one; fails when it cannot.
  [[nodiscard]] static Result<std::unique_ptr<MetricsEndpoint>> open(const net::Address& address,
                                                                     MetricsSources sources);
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;
  // Stops serving, waiting for the scrapes under way.
  ~MetricsEndpoint();

  // The port it listens on.
  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

 private:
  struct Impl;
  explicit MetricsEndpoint(std::unique_ptr<Impl> impl, std::uint16_t port) noexcept;

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_;
};

}  // namespace circle::server
