/*
 * Turns the gateway's atomic counters into metric families and writes them in the Prometheus text
 * format. GatewayMetrics::families snapshots each counter with a relaxed load, so the values are
 * read one at a time rather than at a single instant. renderPrometheusText then writes a HELP and
 * a TYPE line for each family, followed by one line per sample.
 */
#include "gateway/gateway_metrics.h"

namespace halvern::gateway {

namespace {

void appendEscaped(std::string& out, const std::string& text, bool quotes) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// GatewayMetrics::slot puts any status outside 100..599 into slot 0, including kNoStatus, so slot
// 0 is labelled connection_error. Every other slot is labelled with its own status number.
std::string statusLabel(std::size_t slot) {
  return slot == GatewayMetrics::kNoStatus ? "connection_error" : std::to_string(slot);
}

}  // namespace

std::string renderPrometheusText(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const auto& f : families) {
    out += "# HELP " + f.name + ' ';
    appendEscaped(out, f.help, false);
    out += "\n# TYPE " + f.name + ' ' + f.type + '\n';
    for (const auto& s : f.samples) {
      out += f.name;
      // A sample without labels gets no braces at all, for example
      // "halvern_gateway_connections_open 3".
      if (!s.labels.empty()) {
        out += '{';
        for (std::size_t i = 0; i < s.labels.size(); ++i) {
          if (i > 0) out += ',';
          out += s.labels[i].first + "=\"";
          appendEscaped(out, s.labels[i].second, true);
          out += '"';
        }
        out += '}';
      }
      out += ' ' + std::to_string(s.value) + '\n';
    }
  }
  return out;
}

std::vector<MetricFamily> GatewayMetrics::families() const {
  auto load = [](const Counter& c) { return c.load(std::memory_order_relaxed); };
  // Only non-zero slots become samples, in ascending status order with connection_error first. A
  // family with no such slots still gets its HELP and TYPE lines, but no sample lines.
  auto byStatus = [&](const std::array<Counter, 600>& counters) {
    std::vector<MetricSample> samples;
    for (std::size_t i = 0; i < counters.size(); ++i) {
      if (std::uint64_t v = load(counters[i]); v > 0) {
        samples.push_back({{{"status", statusLabel(i)}}, v});
      }
    }
    return samples;
  };
  std::vector<MetricFamily> f;
  f.push_back({"halvern_gateway_connections_open",
               "Agent connections open now.",
               "gauge",
               {{{}, load(connectionsOpen_)}}});
  f.push_back({"halvern_gateway_connections_total",
               "Agent connections accepted.",
               "counter",
               {{{}, load(connectionsTotal_)}}});
  f.push_back({"halvern_gateway_messages_received_total",
               "WebSocket messages received from agents, by type.",
               "counter",
               {{{{"type", "auth"}}, load(messages_[0])},
                {{{"type", "metrics"}}, load(messages_[1])},
                {{{"type", "invalid"}}, load(messages_[2])}}});
  f.push_back({"halvern_gateway_received_bytes_total",
               "Bytes of WebSocket messages received from agents.",
               "counter",
               {{{}, load(receivedBytes_)}}});
  f.push_back({"halvern_gateway_auth_failures_total",
               "Auth messages refused, and metrics sent before a successful auth.",
               "counter",
               {{{}, load(authFailures_)}}});
  f.push_back({"halvern_gateway_envelopes_forwarded_total",
               "Envelopes the remote-write receiver accepted.",
               "counter",
               {{{}, load(forwarded_)}}});
  f.push_back({"halvern_gateway_forward_failures_total",
               "Failed forwarding attempts, by the receiver's HTTP status (connection_error: no "
               "answer).",
               "counter", byStatus(forwardFailures_)});
  f.push_back({"halvern_gateway_forward_queue_depth",
               "Envelopes waiting to be forwarded.",
               "gauge",
               {{{}, load(queueDepth_)}}});
  f.push_back({"halvern_gateway_replies_total", "Replies sent to agents, by status.", "counter",
               byStatus(replies_)});
  return f;
}

}  // namespace halvern::gateway
