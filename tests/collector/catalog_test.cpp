#include <gtest/gtest.h>

#include "collector/metric_catalog.h"
#include "exposition/parser.h"

namespace halvern {
namespace {

using exposition::Family;
using exposition::MetricType;

TEST(MetricCatalog, BuiltInSeriesInEitherNamingAsTheNodeExporterTypesThem) {
  struct Case {
    const char* name;
    MetricType type;  // kUntyped with wantNothing: no family
    bool wantNothing;
  };
  // A stem such as load1 is recognised only as the whole tail after a prefix. A bare prefix like
  // "node_" or "memory_" has no stem and yields nothing, and so does an unknown name.
  const Case cases[] = {
      {"node_cpu_seconds_total", MetricType::kCounter, false},
      {"halvern_cpu_seconds_total", MetricType::kCounter, false},
      {"node_boot_time_seconds", MetricType::kGauge, false},
      {"node_load1", MetricType::kGauge, false},
      {"halvern_system_load1", MetricType::kGauge, false},
      {"node_network_receive_errs_total", MetricType::kCounter, false},
      {"halvern_network_receive_errors_total", MetricType::kCounter, false},
      {"node_network_carrier_changes_total", MetricType::kCounter, false},
      {"node_network_flags", MetricType::kGauge, false},
      {"node_memory_MemTotal_bytes", MetricType::kGauge, false},
      {"node_vmstat_pgfault", MetricType::kUntyped, false},
      {"halvern_vmstat_pgpgin", MetricType::kUntyped, false},
      {"node_netstat_Tcp_InSegs", MetricType::kUntyped, false},
      {"node_softnet_processed_total", MetricType::kCounter, false},
      {"node_hwmon_temp_celsius", MetricType::kGauge, false},
      {"process_cpu_seconds_total", MetricType::kCounter, false},
      {"process_open_fds", MetricType::kGauge, false},
      {"halvern_agent_sent_series_total", MetricType::kCounter, false},
      {"halvern_agent_memory_bytes", MetricType::kGauge, false},
      {"node_scrape_collector_success", MetricType::kGauge, false},
      {"backup_last_success", MetricType::kUntyped, true},
      {"node_", MetricType::kUntyped, true},
      {"memory_", MetricType::kUntyped, true},
      {"myload1", MetricType::kUntyped, true},  // a stem only after "_" or at the start
  };
  for (const Case& c : cases) {
    // Each case is traced by its metric name, so a failure names the offending series.
    SCOPED_TRACE(c.name);
    std::optional<Family> f = describeMetric(c.name);
    if (c.wantNothing) {
      EXPECT_FALSE(f.has_value());
      continue;
    }
    ASSERT_TRUE(f.has_value());
    // The family is named after the queried series itself, not after the stem that matched it.
    EXPECT_EQ(f->name, c.name);
    EXPECT_EQ(f->type, c.type);
    ASSERT_TRUE(f->help.has_value());
    EXPECT_FALSE(f->help->empty());
  }
  // The vmstat help text is built from the field name that follows the prefix.
  EXPECT_EQ(describeMetric("node_vmstat_pgfault")->help, "/proc/vmstat information field pgfault.");
}

TEST(MetricCatalog, ATextfilesOwnDeclarationsAndItsUndeclaredSeriesAreRemembered) {
  auto parsed = exposition::parseExposition(
      "# HELP cat_backup_seconds Time of the backup.\n"
      "# TYPE cat_backup_seconds histogram\n"
      "cat_backup_seconds_bucket{le=\"+Inf\"} 1\n"
      "cat_backup_seconds_sum 3\n"
      "cat_backup_seconds_count 1\n"
      "# TYPE cat_load15 counter\n"  // a file may describe a built-in stem otherwise
      "cat_load15 4\n"
      "cat_plain 2\n",
      {});
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  rememberTextfile(*parsed, "/var/lib/prom/cat.prom");
  EXPECT_EQ(describeMetric("cat_backup_seconds"),
            (Family{"cat_backup_seconds", MetricType::kHistogram, "Time of the backup."}));
  // The override applies to the full name only. other_load15 still gets the built-in gauge type,
  // while only cat_load15 takes the counter type the file declared.
  EXPECT_EQ(describeMetric("other_load15")->type, MetricType::kGauge);
  EXPECT_EQ(describeMetric("cat_load15")->type, MetricType::kCounter);
  // A series the file never declared becomes kUntyped, and its help names the file it came from.
  EXPECT_EQ(describeMetric("cat_plain"),
            (Family{"cat_plain", MetricType::kUntyped, "Metric read from /var/lib/prom/cat.prom"}));
  // The members of a declared histogram are not families of their own.
  EXPECT_FALSE(describeMetric("cat_backup_seconds_bucket").has_value());
  // compositeFamily uses describeMetric as its lookup to map the _sum member back to the histogram
  // that owns it.
  EXPECT_EQ(exposition::compositeFamily("cat_backup_seconds_sum", describeMetric)->name,
            "cat_backup_seconds");
}

}  // namespace
}  // namespace halvern
