// The new collectors in the one collector list: each under its own name and key, on by default,
// off (with its warning) when its key says so.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "collector/registry.h"
#include "config/config.h"
#include "series_matchers.h"

namespace halvern {
namespace {

using test::TestLog;

const CollectorFactory* factory(std::string_view name) {
  for (const CollectorFactory& f : collectorFactories()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

TEST(NetCollectorSwitches, EachCollectorFollowsItsOwnKey) {
  struct Case {
    const char* name;
    std::function<void(Config&)> disable;
    const char* warning;
  };
  const Case cases[] = {
      {"netstat", [](Config& c) { c.Collector.Netstat.Enabled = false; },
       "Netstat collector is disabled in configuration"},
      {"sockstat", [](Config& c) { c.Collector.Sockstat.Enabled = false; },
       "Sockstat collector is disabled in configuration"},
      {"softnet", [](Config& c) { c.Collector.Softnet.Enabled = false; },
       "Softnet collector is disabled in configuration"},
      {"conntrack", [](Config& c) { c.Collector.Conntrack.Enabled = false; },
       "Conntrack collector is disabled in configuration"},
      {"arp", [](Config& c) { c.Collector.Arp.Enabled = false; },
       "ARP collector is disabled in configuration"},
      {"filefd", [](Config& c) { c.Collector.Filefd.Enabled = false; },
       "Filefd collector is disabled in configuration"},
      {"entropy", [](Config& c) { c.Collector.Entropy.Enabled = false; },
       "Entropy collector is disabled in configuration"},
      {"timex", [](Config& c) { c.Collector.Timex.Enabled = false; },
       "Timex collector is disabled in configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CollectorFactory* f = factory(c.name);
    ASSERT_NE(f, nullptr);
    TestLog log;
    const CollectorEnv env = test::testEnv(log);
    Config config = defaultConfig();
    // On by default: built on the fixture tree (timex reads this host's clock, which a sandbox
    // may refuse, so only its switch is checked).
    if (std::string_view(c.name) != "timex") {
      auto on = f->build(env, config, CollectorContext{});
      ASSERT_NE(on, nullptr);
      auto batch = on->source().collect();
      ASSERT_TRUE(batch.has_value());
      EXPECT_FALSE(batch->empty());
    }
    c.disable(config);
    EXPECT_EQ(f->build(env, config, CollectorContext{}), nullptr);
    EXPECT_EQ(log.sink.count(c.warning), 1u);
  }
}

}  // namespace
}  // namespace halvern
