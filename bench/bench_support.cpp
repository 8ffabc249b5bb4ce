/*
 * Supplies the benchmarks' shared helpers: a log sink that only counts warnings, a self-removing
 * temporary directory, a generator of deterministic metric batches, and text generators for /proc
 * files of any size. realisticBatch builds every series through series(), so all share the same
 * trailing labels. The synthetic* functions return file contents only; callers write them into a
 * ScratchDir and point a collector's procRoot at it.
 */
#include "bench_support.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace halvern::bench {

void CountingSink::write(const LogEntry& entry, std::string_view line) {
  // Entries below Warn return before taking the lock, so the common info path costs no locking.
  if (entry.level < LogLevel::Warn) return;
  std::lock_guard lock(mu_);
  // The post-increment compares the old count, so only the first problem's line is kept.
  if (problems_++ == 0) first_.assign(line);
}

std::size_t CountingSink::problems() const {
  std::lock_guard lock(mu_);
  return problems_;
}

std::string CountingSink::firstProblem() const {
  std::lock_guard lock(mu_);
  return first_;
}

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp requires the template to end in XXXXXX and replaces those characters in place. An
  // unset or empty TMPDIR falls back to /tmp.
  std::string templ = fmt::format("{}/halvern-bench-XXXXXX", base && *base ? base : "/tmp");
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = templ;
}

// The error_code overload keeps the destructor from throwing when removal fails.
ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void ScratchDir::write(std::string_view name, std::string_view content) const {
  const std::filesystem::path file = path_ / name;
  std::filesystem::create_directories(file.parent_path());
  // Truncation lets a second write to the same name replace the earlier content instead of
  // extending it.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    std::abort();
  }
}

namespace {

constexpr std::string_view kInstance = "web-frontend-042.eu-central.example.internal";
constexpr std::string_view kUserUUID = "7f3c2a9e-5b1d-4c8e-9a2f-6d0b1e4c7a35";
constexpr std::string_view kMachineID = "3b9f1c7e2a5d4f8093c6e1b7a2d5f804";
constexpr std::int64_t kNow = 1718000000123;  // June 2024, in milliseconds

constexpr std::array<std::string_view, 8> kModes{"user",   "nice", "system",  "idle",
                                                 "iowait", "irq",  "softirq", "steal"};
constexpr std::array<std::string_view, 8> kNetMetrics{
    "halvern_network_receive_bytes_total",   "halvern_network_transmit_bytes_total",
    "halvern_network_receive_packets_total", "halvern_network_transmit_packets_total",
    "halvern_network_receive_errors_total",  "halvern_network_transmit_errors_total",
    "halvern_network_receive_drop_total",    "halvern_network_transmit_drop_total"};
constexpr std::array<std::string_view, 5> kDiskMetrics{
    "halvern_disk_reads_completed_total", "halvern_disk_read_bytes_total",
    "halvern_disk_writes_completed_total", "halvern_disk_written_bytes_total",
    "halvern_disk_io_time_seconds_total"};
constexpr std::array<std::string_view, 6> kMemoryMetrics{
    "halvern_memory_total_kilobytes",     "halvern_memory_free_kilobytes",
    "halvern_memory_available_kilobytes", "halvern_memory_used_kilobytes",
    "halvern_memory_cached_kilobytes",    "halvern_memory_swap_free_kilobytes"};

// The reserve covers exactly the five fixed labels pushed here: the name first and four identity
// labels after the caller's own.
TimeSeries series(std::string_view name, std::initializer_list<Label> own, double value,
                  std::int64_t timestamp) {
  TimeSeries ts;
  ts.labels.reserve(own.size() + 5);
  ts.labels.push_back({"__name__", std::string(name)});
  ts.labels.insert(ts.labels.end(), own.begin(), own.end());
  ts.labels.push_back({"instance", std::string(kInstance)});
  ts.labels.push_back({"job", kJobName});
  ts.labels.push_back({"user_uuid", std::string(kUserUUID)});
  ts.labels.push_back({"machine_id", std::string(kMachineID)});
  ts.samples.push_back({value, timestamp});
  return ts;
}

}  // namespace

MetricBatch realisticBatch(std::size_t n) {
  MetricBatch batch;
  batch.reserve(n);
  // Counters with fractions and magnitudes as a busy host shows them; a deterministic spread so
  // that Snappy sees differing values, as it does in real batches.
  std::uint64_t state = 0x9e3779b97f4a7c15;
  // A 64-bit xorshift with shifts 13, 7 and 17. The fixed nonzero seed makes every run produce the
  // same batch.
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // Each pass pushes exactly one series, so `i` runs from 0 to n-1 and the slot pattern is the
  // same for any n.
  for (std::size_t i = 0; batch.size() < n; ++i) {
    // Time stamps fall on seven consecutive milliseconds, repeating with `i`.
    const std::int64_t ts = kNow + static_cast<std::int64_t>(i % 7);
    // Gives values from 0 to 999999.99 with two decimals.
    const double counter = static_cast<double>(next() % 100000000) / 100.0;
    // Of every ten series: five per-CPU times, two network, one disk, one memory, one
    // filesystem, about the mix of a host's batches.
    const std::size_t slot = i % 10;
    if (slot < 5) {
      // `k` numbers the CPU series produced so far. For i=23, slot is 3, so k=13, cpu is 13/8=1
      // and mode is kModes[5], "irq". Each group of eight consecutive k covers all modes of one
      // CPU.
      const std::size_t k = i / 10 * 5 + slot;
      batch.push_back(series("halvern_cpu_seconds_total",
                             {{"cpu", std::to_string(k / kModes.size() % 512)},
                              {"mode", std::string(kModes[k % kModes.size()])}},
                             counter, ts));
    } else if (slot < 7) {
      // Interfaces change every 80 indices and wrap at 64. Only eth0 is labelled as the default
      // interface.
      batch.push_back(series(kNetMetrics[i % kNetMetrics.size()],
                             {{"device", fmt::format("eth{}", i / 80 % 64)},
                              {"iface_role", i / 80 % 64 == 0 ? "default" : "non_default"}},
                             static_cast<double>(next() % 1000000000000ULL), ts));
    } else if (slot == 7) {
      batch.push_back(series(kDiskMetrics[i / 10 % kDiskMetrics.size()],
                             {{"device", fmt::format("nvme{}n1", i / 50 % 16)}}, counter, ts));
    } else if (slot == 8) {
      batch.push_back(series(kMemoryMetrics[i / 10 % kMemoryMetrics.size()], {},
                             static_cast<double>(next() % 64000000), ts));
    } else {
      batch.push_back(series("halvern_filesystem_avail_bytes",
                             {{"device", fmt::format("/dev/nvme{}n1p1", i / 10 % 16)},
                              {"mountpoint", fmt::format("/srv/volume{}", i / 10 % 200)},
                              {"fstype", "ext4"},
                              {"device_error", ""}},
                             static_cast<double>(next() % 4000000000000ULL) * 4096.0, ts));
    }
  }
  return batch;
}

std::string syntheticStat(std::size_t cpus) {
  // An aggregate line comes first, then one line per CPU with ten counters. Per-CPU values grow
  // with the index, so the lines differ.
  std::string out = "cpu  10132153 290696 3084719 46828483 16683 0 25195 0 175628 0\n";
  for (std::size_t c = 0; c < cpus; ++c) {
    out += fmt::format("cpu{} {} {} {} {} {} 0 {} {} 0 0\n", c, 1393280 + c * 7, 32966 + c,
                       572056 + c * 3, 13343292 + c * 11, 6130 + c, 5440 + c, c % 3);
  }
  out +=
      "intr 199012 26 0 0 0 0 0 0 0 0 0 0 0\nctxt 38014093\nbtime 1418183276\n"
      "processes 26442\nprocs_running 2\nprocs_blocked 0\nsoftirq 5057579 250191 1481983\n";
  return out;
}

std::string syntheticNetDev(std::size_t interfaces) {
  std::string out =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n";
  for (std::size_t i = 0; i < interfaces; ++i) {
    // Names are veth plus four hex digits, eight characters, so the width of 6 adds no padding. Up
    // to 65536 interfaces the names stay unique.
    out += fmt::format("{:>6}: {} {} {} {} 0 0 0 {} {} {} {} {} 0 0 0 0\n",
                       fmt::format("veth{:04x}", i), 8745012345 + i * 131, 5930123 + i, i % 5,
                       i % 11, i % 97, 2345012345 + i * 17, 3120456 + i, i % 3, i % 7);
  }
  return out;
}

std::string syntheticNetRoute(std::size_t interfaces) {
  std::string out =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  // Interface 0 gets the default route. The loop then gives every interface, including 0, its own
  // route with a distinct destination.
  if (interfaces > 0) {
    out += fmt::format("{}\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
                       fmt::format("veth{:04x}", 0));
  }
  for (std::size_t i = 0; i < interfaces; ++i) {
    out += fmt::format("{}\t{:08X}\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
                       fmt::format("veth{:04x}", i), 0x0000A8C0 + (i << 16));
  }
  return out;
}

std::string syntheticMountinfo(std::size_t mounts) {
  std::string out;
  for (std::size_t m = 0; m < mounts; ++m) {
    // For m=70 this gives mount ID 170, device 259:6, mountpoint /srv/volume0070 and source
    // /dev/nvme1n1p6. Minors and partitions repeat every 64 mounts, while the mountpoint stays
    // unique.
    out += fmt::format(
        "{} 1 259:{} / /srv/volume{:04} rw,relatime shared:{} - ext4 /dev/nvme{}n1p{} "
        "rw,errors=remount-ro\n",
        100 + m, m % 64, m, m + 1, m / 64, m % 64);
  }
  return out;
}

}  // namespace halvern::bench
