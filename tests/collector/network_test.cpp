/*
 * Checks the network collector end to end: per-interface /proc/net/dev counters, /sys/class/net
 * attributes, the iface_role label from /proc/net/route, interface filters, and whole-collection
 * failures. rolesOf is the shared checker. It picks the sixteen dev counters out of a batch and
 * asserts they come in per-interface blocks in kMetricOrder with device and iface_role labels. It
 * then returns each device's role. NetTree builds a temporary proc tree from the fixture's
 * net/dev, or from given text, plus an optional route file. Several tests build through
 * NewNetworkCollector, then cast source() back to NetworkCollector to call collectNetworkMetrics
 * directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "collector/network_collector.h"
#include "collector/registry.h"
#include "procfs/lines.h"
#include "series_matchers.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

using test::TestLog;

// This is the order the collector emits counters within each interface block. It is not the file's
// column order: receive and transmit alternate, and transmit carrier comes before receive
// compressed. rolesOf indexes this list by i % 16, so any reordering fails every test that uses
// it.
const std::vector<std::string> kMetricOrder{
    "halvern_network_receive_bytes_total",       "halvern_network_transmit_bytes_total",
    "halvern_network_receive_packets_total",     "halvern_network_transmit_packets_total",
    "halvern_network_receive_errors_total",      "halvern_network_transmit_errors_total",
    "halvern_network_receive_drop_total",        "halvern_network_transmit_drop_total",
    "halvern_network_receive_fifo_total",        "halvern_network_transmit_fifo_total",
    "halvern_network_receive_frame_total",       "halvern_network_transmit_colls_total",
    "halvern_network_transmit_carrier_total",    "halvern_network_receive_compressed_total",
    "halvern_network_transmit_compressed_total", "halvern_network_receive_multicast_total",
};
// This must equal kMetricOrder's size; both the block arithmetic and the batch-size checks below
// rely on it.
constexpr std::size_t kPerInterface = 16;

// Tests that write their own net/dev prepend these two header lines, so the interface lines sit
// where the fixture's do.
const char* const kDevHeader =
    "Inter-|   Receive                            |  Transmit\n"
    " face |bytes packets errs drop fifo frame compressed multicast|bytes packets\n";

// Interface -> role, as labelled in a batch's /proc/net/dev counters; checks the per-interface
// shape on the way.
std::map<std::string, std::string> rolesOf(const MetricBatch& all) {
  // The batch may also hold /sys attribute and info series, whose names are not in kMetricOrder.
  // Only the dev counters are kept, so the block arithmetic below sees nothing else.
  MetricBatch batch;
  for (const TimeSeries& ts : all) {
    if (std::find(kMetricOrder.begin(), kMetricOrder.end(), test::metricName(ts)) !=
        kMetricOrder.end()) {
      batch.push_back(ts);
    }
  }
  std::map<std::string, std::string> roles;
  // A remainder means some interface lost or gained a counter.
  EXPECT_EQ(batch.size() % kPerInterface, 0u);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const TimeSeries& ts = batch[i];
    test::expectShape(ts, {"device", "iface_role"});
    EXPECT_EQ(test::metricName(ts), kMetricOrder[i % kPerInterface]);
    std::string device = *test::label(ts, "device");
    std::string role = *test::label(ts, "iface_role");
    // Each series after the first in a block must name the block's first device. For example, at i
    // = 17 the block starts at 16. Two interfaces whose series alternate fail here.
    if (i % kPerInterface != 0) {
      EXPECT_EQ(device, *test::label(batch[i - i % kPerInterface], "device"))
          << "interfaces interleaved";
    }
    // emplace keeps the first role seen for a device. A later series of the same device carrying
    // another role fails the check below.
    auto [it, fresh] = roles.emplace(device, role);
    if (!fresh) {
      EXPECT_EQ(it->second, role);
    }
  }
  return roles;
}

TEST(NetworkCollector, FixtureGivesEveryCounterPerInterfaceWithTheDefaultRouteRole) {
  TestLog log;
  NetworkCollector net(test::testEnv(log));
  MetricBatch batch = net.collectNetworkMetrics();
  EXPECT_EQ(rolesOf(batch),
            (std::map<std::string, std::string>{
                {"lo", "non_default"}, {"eth0", "default"}, {"docker0", "non_default"}}));

  auto at = [&](const std::string& metric, const char* device) {
    return test::value(test::findSeries(batch, "halvern_network_" + metric, {{"device", device}}));
  };
  // This literal is 2^53 + 1, which a double cannot hold. Both it and the collected value become
  // the nearest double, so this checks the conversion rather than exact integer equality.
  EXPECT_EQ(at("receive_bytes_total", "eth0"), 9007199254740993.0);
  EXPECT_EQ(at("transmit_bytes_total", "eth0"), 123456789);
  // docker0's line numbers its sixteen counters 1200, 12, 1, ..., 12 in file order.
  const std::pair<const char*, double> docker[] = {
      {"receive_bytes_total", 1200},   {"transmit_bytes_total", 2400},
      {"receive_packets_total", 12},   {"transmit_packets_total", 24},
      {"receive_errors_total", 1},     {"transmit_errors_total", 7},
      {"receive_drop_total", 2},       {"transmit_drop_total", 8},
      {"receive_fifo_total", 3},       {"transmit_fifo_total", 9},
      {"receive_frame_total", 4},      {"transmit_colls_total", 10},
      {"receive_compressed_total", 5}, {"transmit_carrier_total", 11},
      {"receive_multicast_total", 6},  {"transmit_compressed_total", 12},
  };
  // Every docker0 value is distinct. A collector that reads a column into the wrong metric
  // therefore shows up as a wrong number, not a silent match. For example, transmit_colls must be
  // 10 and transmit_carrier 11.
  for (const auto& [metric, want] : docker) EXPECT_EQ(at(metric, "docker0"), want) << metric;

  // Exactly one debug line names eth0, the only default route in the fixture's route table.
  auto found = log.sink.withMessage("Found default route interface");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].level, LogLevel::Debug);
  EXPECT_EQ(found[0].field("interface"), "eth0");
}

TEST(NetworkCollector, SysClassNetGivesTheDeviceAttributesWithTheCountersLabels) {
  TestLog log;
  CollectorEnv env = test::testEnv(log);
  // Node naming gives the node_network_ names that find() looks up.
  env.naming = MetricsNaming::kNode;
  NetworkCollector net(env);
  MetricBatch batch = net.collectNetworkMetrics();

  auto find = [&](const std::string& metric, const char* device) {
    return test::findSeries(batch, "node_network_" + metric, {{"device", device}});
  };
  // eth0 has every attribute; each series has the labels of the traffic counters, so that a
  // dashboard divides one by the other one-to-one.
  const std::pair<const char*, double> eth0[] = {
      {"up", 1},
      {"carrier", 1},
      {"mtu_bytes", 1500},
      {"speed_bytes", 125000000},  // 1000 Mbit/s
      {"receive_nohandler_total", 7},
      {"carrier_changes_total", 2},
      {"carrier_up_changes_total", 1},
      {"carrier_down_changes_total", 1},
      {"flags", 0x1003},
      {"iface_id", 2},
      {"protocol_type", 1},
      {"transmit_queue_length", 1000},
      {"name_assign_type", 4},
  };
  for (const auto& [metric, want] : eth0) {
    SCOPED_TRACE(metric);
    const TimeSeries* ts = find(metric, "eth0");
    ASSERT_NE(ts, nullptr);
    test::expectShape(*ts, {"device", "iface_role"});
    // The attribute series take their role from the route table just as the counters do.
    EXPECT_EQ(test::label(*ts, "iface_role"), "default");
    EXPECT_EQ(test::value(ts), want);
  }
  const TimeSeries* info = find("info", "eth0");
  ASSERT_NE(info, nullptr);
  test::expectShape(
      *info, {"device", "iface_role", "address", "broadcast", "duplex", "ifalias", "operstate"});
  EXPECT_EQ(test::label(*info, "address"), "52:54:00:12:34:56");
  EXPECT_EQ(test::label(*info, "duplex"), "full");
  // An empty ifalias file still yields the label, with an empty value.
  EXPECT_EQ(test::label(*info, "ifalias"), "");
  EXPECT_EQ(test::label(*info, "operstate"), "up");

  // docker0 is down: its speed and carrier cannot be read, its missing files give nothing and
  // its missing duplex an empty label.
  EXPECT_EQ(test::value(find("up", "docker0")), 0);
  EXPECT_EQ(test::value(find("mtu_bytes", "docker0")), 1500);
  // A down device has no speed or carrier series at all, rather than a zero.
  EXPECT_EQ(find("speed_bytes", "docker0"), nullptr);
  EXPECT_EQ(find("carrier", "docker0"), nullptr);
  EXPECT_EQ(find("flags", "docker0"), nullptr);
  EXPECT_EQ(test::label(*find("info", "docker0"), "ifalias"), "lab bridge");
  EXPECT_EQ(test::label(*find("info", "docker0"), "duplex"), "");
  // lo has no directory under this /sys: its counters only.
  EXPECT_NE(find("receive_bytes_total", "lo"), nullptr);
  EXPECT_EQ(find("up", "lo"), nullptr);
  EXPECT_EQ(find("info", "lo"), nullptr);
  // Unreadable or missing attribute files of a down device are logged at debug only, never as
  // errors.
  for (const auto& e : log.sink.entries()) EXPECT_EQ(e.level, LogLevel::Debug) << e.message;
}

// A proc tree with the fixture's net/dev and the given net/route.
struct NetTree {
  // This temporary directory serves as the proc root, and in some tests also as the sys root.
  test::TempDir dir;
  explicit NetTree(std::optional<std::string> route, std::string dev = "") {
    std::filesystem::create_directories(dir.path() / "net");
    // An empty dev string means "use the fixture's net/dev", so a test cannot ask for an empty dev
    // file through this constructor.
    if (dev.empty()) {
      std::filesystem::copy_file(test::fixtureRoot() + "/net/dev", dir.path() / "net/dev");
    } else {
      dir.write("net/dev", dev);
    }
    if (route) dir.write("net/route", *route);
  }
};

TEST(NetworkCollector, AnInterfaceNameThatIsNoPlainFileNameIsNotLookedUpInSys) {
  // A name the kernel never gives ("..") would make the path leave /sys/class/net.
  NetTree tree(std::nullopt,
               std::string(kDevHeader) + "..: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n");
  // These entries sit under sys/class, where sys/class/net/.. would resolve. If the collector
  // joined ".." into a path, it would find an operstate there and emit an up series.
  std::filesystem::create_directories(tree.dir.path() / "sys/class/mtu");
  tree.dir.write("sys/class/mtu", "");
  std::filesystem::create_directories(tree.dir.path() / "sys/class/net");
  tree.dir.write("sys/class/operstate", "up\n");
  TestLog log;
  // The sys root is the tree's sys directory, so the decoys above are reachable only through "..".
  NetworkCollector net(test::testEnv(log, tree.dir.str(), tree.dir.str() + "/sys"));
  MetricBatch batch = net.collectNetworkMetrics();
  // Only the sixteen dev counters for ".." are sent; no attribute series is.
  EXPECT_EQ(batch.size(), kPerInterface);
  EXPECT_EQ(test::findSeries(batch, "halvern_network_up"), nullptr);
}

TEST(NetworkCollector, RouteTableDecidesTheRoleAndItsFailuresOnlyCostTheRole) {
  const std::string header = "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n";
  struct Case {
    const char* name;
    std::optional<std::string> route;  // nullopt: no file
    bool routeIsDirectory;
    std::vector<std::string> wantDefault;
    const char* wantDebug;  // the one debug line about the route file, or nullptr
    std::size_t wantFound;  // "Found default route interface" lines
  };
  // In the first case both lines have destination 00000000, so both eth0 and lo are default, even
  // though lo's mask is FFFFFFFF. In the second case the destination is non-zero, so there is no
  // default.
  const Case cases[] = {
      {"two interfaces with default routes",
       header + "eth0\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\n"
                "lo\t00000000\t00000000\t0001\t0\t0\t0\tFFFFFFFF\n",
       false,
       {"eth0", "lo"},
       nullptr,
       2},
      {"no default route",
       header + "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n",
       false,
       {},
       nullptr,
       0},
      {"missing route file",
       std::nullopt,
       false,
       {},
       "Failed to open /proc/net/route, skipping iface_role label",
       0},
      {"route file cannot be read",
       std::nullopt,
       true,
       {},
       "Error reading /proc/net/route, skipping iface_role label",
       0},
      {"over-long line discards the routes found before it",
       header + "eth0\t00000000\t0\n" + std::string(procfs::kMaxLineBytes + 1, 'x') + "\n",
       false,
       {},
       "Error reading /proc/net/route, skipping iface_role label",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetTree tree(c.route);
    // With a directory at net/route, the case expects the read error, not the open error.
    if (c.routeIsDirectory) std::filesystem::create_directories(tree.dir.path() / "net/route");
    TestLog log;
    // Passing the tree as the sys root too means there is no sys/class/net, so only the counters
    // come back.
    auto collector = NewNetworkCollector(test::testEnv(log, tree.dir.str(), tree.dir.str()));
    // The static_cast assumes NewNetworkCollector's source is a NetworkCollector; the other
    // network tests that call NewNetworkCollector make the same assumption.
    auto& net = static_cast<NetworkCollector&>(collector->source());

    auto roles = rolesOf(net.collectNetworkMetrics());
    // All three fixture interfaces are reported in every case. A route failure only turns every
    // role into non_default.
    ASSERT_EQ(roles.size(), 3u);
    for (const auto& [device, role] : roles) {
      bool isDefault =
          std::find(c.wantDefault.begin(), c.wantDefault.end(), device) != c.wantDefault.end();
      EXPECT_EQ(role, isDefault ? "default" : "non_default") << device;
    }
    EXPECT_EQ(log.sink.count("Found default route interface"), c.wantFound);
    std::vector<std::string> other;
    for (const auto& e : log.sink.entries()) {
      if (e.message == "Found default route interface") continue;
      EXPECT_EQ(e.level, LogLevel::Debug) << e.message;
      other.push_back(e.message);
      // Each logged route problem must carry the underlying error as a field.
      EXPECT_TRUE(e.field("error").has_value());
    }
    EXPECT_EQ(other,
              c.wantDebug ? std::vector<std::string>{c.wantDebug} : std::vector<std::string>{});
  }
}

// With 4096 interfaces, a per-interface mix-up would show as a wrong number. Interface i has
// receive bytes i and transmit bytes i × 10, and only the last one has a default route.
TEST(NetworkCollector, FourThousandInterfacesKeepTheirCountersApart) {
  constexpr int kInterfaces = 4096;
  std::string dev = kDevHeader;
  for (int i = 0; i < kInterfaces; ++i) {
    // Receive: bytes packets errs drop fifo frame compressed multicast; transmit: the same.
    dev += "veth" + std::to_string(i) + ": " + std::to_string(i) + " 1 2 3 0 0 0 0 " +
           std::to_string(i * 10) + " 4 5 6 0 0 0 0\n";
  }
  NetTree tree(
      "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
      "veth4095\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\n",
      dev);
  TestLog log;
  auto collector = NewNetworkCollector(test::testEnv(log, tree.dir.str(), tree.dir.str()));
  auto& net = static_cast<NetworkCollector&>(collector->source());
  MetricBatch batch = net.collectNetworkMetrics();
  ASSERT_EQ(batch.size(), std::size_t{kInterfaces} * kPerInterface);

  auto roles = rolesOf(batch);
  ASSERT_EQ(roles.size(), std::size_t{kInterfaces});
  for (std::size_t i = 0; i < batch.size(); i += kPerInterface) {
    const std::string device = *test::label(batch[i], "device");
    // The device name is "veth" followed by the number, so substr(4) yields N. For example,
    // "veth4095" gives 4095.
    const int n = std::stoi(device.substr(4));
    EXPECT_EQ(roles[device], n == kInterfaces - 1 ? "default" : "non_default");
    // By kMetricOrder, a block's first series is receive bytes and its second is transmit bytes.
    // For example, veth7 must read 7 and 70.
    EXPECT_EQ(batch[i].samples[0].value, n) << device;             // receive bytes
    EXPECT_EQ(batch[i + 1].samples[0].value, n * 10.0) << device;  // transmit bytes
  }
}

TEST(NetworkCollector, BadDevFileOrProcRootSendsNothing) {
  struct Case {
    const char* name;
    std::string dev;
    bool missingRoot;
    const char* wantMessage;
    std::string wantError;
  };
  const Case cases[] = {
      {"line without a colon", std::string(kDevHeader) + "eth0 1 2 3\n", false,
       "Failed to parse /proc/net/dev", "invalid net/dev line, missing colon"},
      {"counter is a word",
       std::string(kDevHeader) + "eth0: 1 2 3 4 5 6 7 8 nine 10 11 12 13 14 15 16\n", false,
       "Failed to parse /proc/net/dev",
       R"(invalid net/dev line for "eth0": parsing "nine": invalid syntax)"},
      {"missing proc root", "", true, "Failed to open procfs", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The route file is present and parseable, so zero "Found" lines proves the route file was
    // never reached after the dev failure.
    NetTree tree(std::string("Iface Destination\neth0 00000000\n"), c.dev);
    TestLog log;
    CollectorEnv env = test::testEnv(log, tree.dir.str());
    // Pointing procRoot at a directory that does not exist makes opening procfs fail.
    if (c.missingRoot) env.procRoot = tree.dir.str() + "/gone";
    test::QueueSink queue;
    auto collector = NewNetworkCollector(env);
    ASSERT_NE(collector, nullptr);
    collector->setSink(&queue);
    // After the single error, the collector logs "No network metrics collected" and puts nothing
    // on the queue.
    collector->collectAndSend();

    auto failed = log.sink.withMessage(c.wantMessage);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, LogLevel::Error);
    // The missing-root case has no fixed error text to compare, so only its message is checked.
    if (!c.wantError.empty()) {
      EXPECT_EQ(failed[0].field("error"), c.wantError);
    }
    EXPECT_EQ(log.sink.count("Found default route interface"), 0u);  // route file not read
    EXPECT_EQ(log.sink.withMessage("No network metrics collected").size(), 1u);
    EXPECT_EQ(queue.size(), 0u);
  }
}

TEST(NetworkCollector, InterfaceFilterLeavesInterfacesOutAsTheDiskFilterDoesDevices) {
  struct Case {
    const char* name;
    std::string exclude;
    std::string include;
    std::set<std::string> want;
    bool warned;
  };
  // Exclude matches anywhere in the name: "ocker" catches docker0 and "^l" catches lo. Once
  // include is set, exclude is ignored, so eth0 survives "eth0" because "^eth" keeps it. "(" fails
  // to compile, and the collector then keeps every interface.
  const Case cases[] = {
      {"default: nothing left out", "", "", {"lo", "eth0", "docker0"}, false},
      {"exclude matches anywhere", "ocker|^l", "", {"eth0"}, false},
      {"include keeps only its matches", "", "^(eth0|lo)$", {"lo", "eth0"}, false},
      {"include takes the place of exclude", "eth0", "^eth", {"eth0"}, false},
      {"an expression that does not compile keeps all", "(", "", {"lo", "eth0", "docker0"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestLog log;
    auto collector = NewNetworkCollector(test::testEnv(log), c.exclude, c.include);
    ASSERT_NE(collector, nullptr);
    auto& net = static_cast<NetworkCollector&>(collector->source());
    std::set<std::string> reported;
    for (const auto& [device, role] : rolesOf(net.collectNetworkMetrics())) reported.insert(device);
    EXPECT_EQ(reported, c.want);

    auto warned = log.sink.withMessage("Failed to create device filter, using default");
    ASSERT_EQ(warned.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(warned[0].level, LogLevel::Warn);
      // The expected text is the compile error for "(", passed through as the warning's error
      // field.
      EXPECT_EQ(warned[0].field("error"), "error parsing regexp: missing ): (");
    }
  }
}

// This goes through buildNetworkCollector with a config section, so DeviceExclude must reach the
// filter. "^docker" leaves only lo and eth0.
TEST(NetworkCollector, FactoryReadsTheInterfaceFilterFromTheConfiguration) {
  NetworkConfig section;
  section.DeviceExclude = "^docker";
  TestLog log;
  test::QueueSink queue;
  auto collector = buildNetworkCollector(test::testEnv(log), section);
  ASSERT_NE(collector, nullptr);
  collector->setSink(&queue);
  collector->collectAndSend();
  // collectAndSend puts the batch on the sink; tryPop retrieves it, and finding no batch fails the
  // test.
  std::optional<MetricBatch> batch = queue.tryPop();
  ASSERT_TRUE(batch);
  EXPECT_EQ(rolesOf(*batch),
            (std::map<std::string, std::string>{{"lo", "non_default"}, {"eth0", "default"}}));
}

}  // namespace
}  // namespace halvern
