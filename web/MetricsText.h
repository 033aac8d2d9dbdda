// The monitoring endpoint "/metrics" in the Prometheus text exposition format, version 0.0.4:
// writers by state, jobs started, succeeded and failed by kind, bytes written and uploaded,
// the lowest FIFO fill per writing job (a histogram of ratios), queue lengths, connections,
// the spool store and tool failures by tool, and the build. Names follow the Prometheus
// conventions (base units, "_total" for counters). Untrusted input: none reaches the labels
// but the server's own tool names and writer numbers, escaped all the same. Nothing fails.
#pragma once

#include <string>

#include "foundation/ServerCounters.h"
#include "web/StatusSnapshot.h"

namespace MetricsText {
// The content type of the format.
constexpr const char* contentType = "text/plain; version=0.0.4; charset=utf-8";

// A label value with backslash, double quote and line feed escaped.
std::string labelValue(const std::string& text);
// The whole exposition.
std::string render(const StatusSnapshot& snapshot, const ServerCounters& counters);
}  // namespace MetricsText
