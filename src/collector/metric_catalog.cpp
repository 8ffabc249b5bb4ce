/*
 * Answers which exposition family (name, type and help text) a metric name belongs to.
 * describeMetric first consults a process-wide map that rememberTextfile fills from parsed
 * textfiles. It then tries the built-in tables in turn: exact process_* names, then the longest
 * known stem the name ends in, and finally families named by a prefix, whose help text is
 * completed with the member's name. The map sits behind one mutex and only grows: a name already
 * in it is replaced by each later file, and new names stop being added at kMaxRemembered. A name
 * matching nothing gives nullopt.
 */
#include "collector/metric_catalog.h"

#include <mutex>
#include <string>
#include <unordered_map>

namespace halvern {
namespace {

using exposition::Family;
using exposition::MetricType;

constexpr MetricType kCounter = MetricType::kCounter;
constexpr MetricType kGauge = MetricType::kGauge;
constexpr MetricType kUntyped = MetricType::kUntyped;

struct Entry {
  std::string_view stem;  // after "node_", or after the metrics prefix
  MetricType type;
  std::string_view help;
};

// Built-in series by stem. Halvern-only stems stand beside their node twins.
constexpr Entry kEntries[] = {
    // cpu, stat
    {"cpu_seconds_total", kCounter, "Seconds the CPUs spent in each mode."},
    {"cpu_guest_seconds_total", kCounter, "Seconds the CPUs spent in guests (VMs) for each mode."},
    {"context_switches_total", kCounter, "Total number of context switches."},
    {"intr_total", kCounter, "Total number of interrupts serviced."},
    {"forks_total", kCounter, "Total number of forks."},
    {"procs_running", kGauge, "Number of processes in runnable state."},
    {"procs_blocked", kGauge, "Number of processes blocked waiting for I/O to complete."},
    // system
    {"boot_time_seconds", kGauge, "Node boot time, in unixtime."},
    {"system_boot_time_seconds", kGauge, "Node boot time, in unixtime."},
    {"system_uptime_seconds", kGauge, "Seconds since the host booted."},
    {"load1", kGauge, "1m load average."},
    {"load5", kGauge, "5m load average."},
    {"load15", kGauge, "15m load average."},
    {"system_load1", kGauge, "1m load average."},
    {"system_load5", kGauge, "5m load average."},
    {"system_load15", kGauge, "15m load average."},
    {"uname_info", kGauge, "Labeled system information as provided by the uname system call."},
    {"system_info", kGauge, "Labeled system information, value is always 1."},
    {"time_seconds", kGauge, "System time in seconds since epoch (1970)."},
    // network
    {"network_receive_errors_total", kCounter, "Network device statistic receive_errs."},
    {"network_transmit_errors_total", kCounter, "Network device statistic transmit_errs."},
    {"network_info", kGauge, "Non-numeric data from /sys/class/net/<iface>, value is always 1."},
    {"network_up", kGauge, "Value is 1 if operstate is 'up', 0 otherwise."},
    {"network_speed_bytes", kGauge, "Network device property: speed_bytes"},
    {"network_mtu_bytes", kGauge, "Network device property: mtu_bytes"},
    // disk
    {"disk_reads_completed_total", kCounter, "The total number of reads completed successfully."},
    {"disk_reads_merged_total", kCounter, "The total number of reads merged."},
    {"disk_read_bytes_total", kCounter, "The total number of bytes read successfully."},
    {"disk_read_time_seconds_total", kCounter, "The total number of seconds spent by all reads."},
    {"disk_writes_completed_total", kCounter, "The total number of writes completed successfully."},
    {"disk_writes_merged_total", kCounter, "The number of writes merged."},
    {"disk_written_bytes_total", kCounter, "The total number of bytes written successfully."},
    {"disk_write_time_seconds_total", kCounter, "The total number of seconds spent by all writes."},
    {"disk_io_now", kGauge, "The number of I/Os currently in progress."},
    {"disk_io_time_seconds_total", kCounter, "Total seconds spent doing I/Os."},
    {"disk_io_time_weighted_seconds_total", kCounter,
     "The weighted # of seconds spent doing I/Os."},
    {"disk_discards_completed_total", kCounter,
     "The total number of discards completed successfully."},
    {"disk_discards_merged_total", kCounter, "The total number of discards merged."},
    {"disk_discarded_sectors_total", kCounter,
     "The total number of sectors discarded successfully."},
    {"disk_discard_time_seconds_total", kCounter,
     "The total number of seconds spent by all discards."},
    {"disk_flush_requests_total", kCounter,
     "The total number of flush requests completed successfully."},
    {"disk_flush_requests_time_seconds_total", kCounter,
     "The total number of seconds spent by all flush requests."},
    {"disk_info", kGauge, "Info of /sys/block/<block_device>."},
    {"disk_filesystem_info", kGauge, "Info about disk filesystem."},
    {"disk_device_mapper_info", kGauge, "Info about disk device mapper."},
    {"disk_ata_write_cache", kGauge, "ATA disk has a write cache."},
    {"disk_ata_write_cache_enabled", kGauge, "ATA disk has its write cache enabled."},
    {"disk_ata_rotation_rate_rpm", kGauge, "ATA disk rotation rate in RPMs (0 for SSDs)."},
    // filesystem
    {"filesystem_size_bytes", kGauge, "Filesystem size in bytes."},
    {"filesystem_free_bytes", kGauge, "Filesystem free space in bytes."},
    {"filesystem_avail_bytes", kGauge, "Filesystem space available to non-root users in bytes."},
    {"filesystem_files", kGauge, "Filesystem total file nodes."},
    {"filesystem_files_free", kGauge, "Filesystem total free file nodes."},
    {"filesystem_readonly", kGauge, "Filesystem read-only status."},
    {"filesystem_device_error", kGauge,
     "Whether an error occurred while getting statistics for the given device."},
    // pressure, textfile
    {"pressure_cpu_waiting_seconds_total", kCounter,
     "Total time in seconds that processes have waited for CPU time"},
    {"pressure_io_waiting_seconds_total", kCounter,
     "Total time in seconds that processes have waited due to IO congestion"},
    {"pressure_io_stalled_seconds_total", kCounter,
     "Total time in seconds no process could make progress due to IO congestion"},
    {"pressure_memory_waiting_seconds_total", kCounter,
     "Total time in seconds that processes have waited for memory"},
    {"pressure_memory_stalled_seconds_total", kCounter,
     "Total time in seconds no process could make progress due to memory congestion"},
    {"textfile_scrape_error", kGauge,
     "1 if there was an error opening or reading a file, 0 otherwise"},
    // hardware
    {"hwmon_chip_names", kGauge, "Annotation metric for human-readable chip names"},
    {"hwmon_sensor_label", kGauge, "Label for given chip and sensor"},
    {"hwmon_temp_celsius", kGauge, "Hardware monitor for temperature (input)"},
    {"hwmon_temp_crit_celsius", kGauge, "Hardware monitor for temperature (crit)"},
    {"hwmon_temp_max_celsius", kGauge, "Hardware monitor for temperature (max)"},
    {"hwmon_fan_rpm", kGauge, "Hardware monitor for fan revolutions per minute (input)"},
    {"hwmon_in_volts", kGauge, "Hardware monitor for voltage (input)"},
    {"thermal_zone_temp", kGauge, "Zone temperature in Celsius"},
    {"cooling_device_cur_state", kGauge, "Current throttle state of the cooling device"},
    {"cooling_device_max_state", kGauge, "Maximum throttle state of the cooling device"},
    {"cpu_core_throttles_total", kCounter, "Number of times this CPU core has been throttled."},
    {"cpu_package_throttles_total", kCounter,
     "Number of times this CPU package has been throttled."},
    {"cpu_frequency_hertz", kGauge, "Current cpu thread frequency in hertz."},
    {"cpu_frequency_max_hertz", kGauge, "Maximum cpu thread frequency in hertz."},
    {"cpu_frequency_min_hertz", kGauge, "Minimum cpu thread frequency in hertz."},
    {"cpu_scaling_frequency_hertz", kGauge, "Current scaled CPU thread frequency in hertz."},
    {"cpu_scaling_frequency_max_hertz", kGauge, "Maximum scaled CPU thread frequency in hertz."},
    {"cpu_scaling_frequency_min_hertz", kGauge, "Minimum scaled CPU thread frequency in hertz."},
    // the agent itself
    {"scrape_collector_duration_seconds", kGauge, "Duration of a collector's last collection."},
    {"scrape_collector_success", kGauge, "Whether a collector's last collection succeeded."},
    {"agent_uptime_seconds", kGauge, "Seconds since the agent started."},
    {"agent_status", kGauge, "1 while the agent delivers, 0 in cache mode or when silent."},
    {"agent_memory_bytes", kGauge, "Heap bytes of the agent, by type."},
    {"agent_tasks", kGauge, "Threads of the agent."},
    {"agent_info", kGauge, "Build information of the agent, value is always 1."},
    {"agent_sent_series_total", kCounter, "Series the gateway confirmed."},
    {"agent_sent_bytes_total", kCounter, "Bytes of envelopes written."},
    {"agent_failed_sends_total", kCounter, "Failed sends, by reason."},
    {"agent_dropped_series_total", kCounter, "Series dropped, by reason."},
    {"agent_cache_series", kGauge, "Series held in the cache."},
    {"agent_cache_bytes", kGauge, "Bytes held in the cache."},
    {"agent_cache_oldest_sample_timestamp_seconds", kGauge,
     "Timestamp of the oldest sample held in the cache; 0 when it is empty."},
    {"agent_last_send_success_timestamp_seconds", kGauge, "When a send was last confirmed."},
    {"agent_reconnects_total", kCounter, "Connections opened after the first."},
    {"agent_collector_duration_seconds", kGauge, "Duration of a collector's last collection."},
    {"agent_collector_errors_total", kCounter, "Failed collections, by collector."},
};

// Series of the process itself, named as every Prometheus client names them.
constexpr Entry kProcessEntries[] = {
    {"process_cpu_seconds_total", kCounter, "Total user and system CPU time spent in seconds."},
    {"process_resident_memory_bytes", kGauge, "Resident memory size in bytes."},
    {"process_virtual_memory_bytes", kGauge, "Virtual memory size in bytes."},
    {"process_virtual_memory_max_bytes", kGauge,
     "Maximum amount of virtual memory available in bytes."},
    {"process_open_fds", kGauge, "Number of open file descriptors."},
    {"process_max_fds", kGauge, "Maximum number of open file descriptors."},
    {"process_start_time_seconds", kGauge,
     "Start time of the process since unix epoch in seconds."},
};

// Families whose members are named after what the kernel prints: the stem's prefix, the type
// the node exporter gives them, and a help text that names the member (after "{}").
struct PrefixEntry {
  // The prefix is searched for anywhere in the name, but only at its first occurrence, and only
  // counts where it starts the name or follows an underscore.
  std::string_view prefix;
  MetricType type;
  std::string_view help;  // the member's name is appended
};
// When two prefixes match at the same position, the earlier row wins, because a later row must
// start strictly before the current best.
constexpr PrefixEntry kPrefixEntries[] = {
    {"memory_", kGauge, "Memory information field "},
    {"vmstat_", kUntyped, "/proc/vmstat information field "},
    {"network_", kGauge, "Network device property: "},
    {"netstat_", kUntyped, "Statistic "},
    {"sockstat6_", kGauge, "Socket statistic "},
    {"sockstat_", kGauge, "Socket statistic "},
    {"softnet_", kCounter, "Softnet statistic "},
    {"nf_conntrack_", kGauge, "Connection tracking statistic "},
    {"arp_", kGauge, "ARP statistic "},
    {"filefd_", kGauge, "File descriptor statistics: "},
    {"entropy_", kGauge, "Entropy statistic "},
    {"timex_", kGauge, "Kernel clock statistic "},
    {"udp_", kGauge, "UDP statistic "},
    // The hardware monitor's other attributes (power, energy, pwm, alarms, ...).
    {"hwmon_", kGauge, "Hardware monitor attribute "},
};

// The family carries the full name as asked, prefix included, with the row's type and help.
Family familyOf(std::string_view name, const Entry& e) {
  return Family{std::string(name), e.type, std::string(e.help)};
}

// Three passes, and the first hit wins: exact process names, then stem suffixes, then prefix
// families. Nullopt when all three miss.
std::optional<Family> builtIn(std::string_view name) {
  for (const Entry& e : kProcessEntries) {
    // Process series match only without any prefix, because the comparison is exact.
    if (name == e.stem) return familyOf(name, e);
  }
  // The longest table stem the name ends in, after a prefix ending in "_" or no prefix at all:
  // "halvern_system_load1" is "system_load1", not "load1".
  const Entry* best = nullptr;
  for (const Entry& e : kEntries) {
    if (!name.ends_with(e.stem)) continue;
    const std::size_t head = name.size() - e.stem.size();
    // The stem must start the name or follow an underscore. So "xload1" matches no row, while
    // "node_load1" matches "load1".
    if (head != 0 && name[head - 1] != '_') continue;
    // Keeps the longest qualifying stem. For "halvern_system_load1", both "load1" (head 15) and
    // "system_load1" (head 8) qualify, and the 12-character stem beats the 5-character one. Equal
    // lengths keep the first row found.
    if (best == nullptr || e.stem.size() > best->stem.size()) best = &e;
  }
  if (best != nullptr) return familyOf(name, *best);
  // Members of a family: "node_" + prefix + member, or the agent's prefix before it.
  std::optional<Family> found;
  std::size_t bestAt = std::string_view::npos;
  for (const PrefixEntry& p : kPrefixEntries) {
    const std::size_t at = name.find(p.prefix);
    if (at == std::string_view::npos || (at != 0 && name[at - 1] != '_')) continue;
    // A prefix with nothing after it, as in a bare "node_memory_", names no member and is skipped.
    if (at + p.prefix.size() >= name.size()) continue;
    // The earliest match is the family (a member's own name may contain another prefix).
    if (at >= bestAt) continue;
    bestAt = at;
    const std::string_view member = name.substr(at + p.prefix.size());
    MetricType type = p.type;
    // Gauge families give members ending in "_total" the counter type; untyped families stay
    // untyped whatever the suffix. For example, "node_network_receive_bytes_total" becomes a
    // counter.
    if (type == kGauge && member.ends_with("_total")) type = kCounter;
    // For "node_memory_MemFree_bytes", the prefix sits at 5, the member is "MemFree_bytes", and
    // the help becomes "Memory information field MemFree_bytes.".
    found = Family{std::string(name), type, std::string(p.help) + std::string(member) + "."};
  }
  return found;
}

// Only new names count against this cap. Names already remembered keep being updated, and names
// refused past it fall back to the built-in lookup.
constexpr std::size_t kMaxRemembered = 10000;

// The textfile families, keyed by full name, behind one mutex shared by describeMetric and
// rememberTextfile.
struct Remembered {
  std::mutex mu;
  std::unordered_map<std::string, Family> families;
};
// A function-local static is initialised once, even when several threads reach it first at the
// same time.
Remembered& remembered() {
  static Remembered* const r = new Remembered();  // never destroyed: any thread may use it late
  return *r;
}

}  // namespace

// Remembered families take precedence, so a textfile that declares a built-in name changes that
// name's type and help for every later lookup. The family is returned as a copy.
std::optional<Family> describeMetric(std::string_view name) {
  {
    Remembered& r = remembered();
    std::lock_guard lock(r.mu);
    // The empty map is tested first, so the common case builds no std::string key.
    if (!r.families.empty()) {
      auto it = r.families.find(std::string(name));
      if (it != r.families.end()) return it->second;
    }
  }
  // The lock is already released here; the built-in tables are constant and need none.
  return builtIn(name);
}

// Records what one parsed textfile says about its names. Each declared family goes in first. Then
// each series that neither has a declared family of its own name nor belongs to one through
// compositeFamily gets an untyped family whose help names the file.
void rememberTextfile(const exposition::Exposition& parsed, std::string_view file) {
  // These views and pointers borrow from parsed and live only for this call; the remembered map
  // copies whatever it keeps.
  std::unordered_map<std::string_view, const Family*> declared;
  for (const Family& f : parsed.families) declared.emplace(f.name, &f);
  // Hands compositeFamily only this file's own declarations, so series are matched to families of
  // this file, not to families remembered from other files.
  const exposition::FamilyLookup declaredAs = [&](std::string_view n) -> std::optional<Family> {
    auto it = declared.find(n);
    if (it == declared.end()) return std::nullopt;
    return *it->second;
  };
  Remembered& r = remembered();
  // The lock is held across the whole update, so a concurrent describeMetric sees either none or
  // all of this file's families.
  std::lock_guard lock(r.mu);
  auto remember = [&](const Family& f) {
    auto it = r.families.find(f.name);
    // An existing name is overwritten whichever file set it before, so the last file read decides
    // a name shared by several files.
    if (it != r.families.end()) {
      it->second = f;
    } else if (r.families.size() < kMaxRemembered) {
      r.families.emplace(f.name, f);
    }
  };
  // Declared families go in first; the series loop below skips every name they cover.
  for (const Family& f : parsed.families) remember(f);
  const std::string help = "Metric read from " + std::string(file);
  for (const exposition::Series& s : parsed.series) {
    if (declared.contains(s.name) || exposition::compositeFamily(s.name, declaredAs)) continue;
    // A series name repeated in the file rewrites the same entry with an equal family.
    remember(Family{s.name, MetricType::kUntyped, help});
  }
}

}  // namespace halvern
