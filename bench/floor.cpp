// halvern-floor INTERVAL_MS SECONDS
//
// The least work one collection cycle of the agent can cost: it reads the same kernel files the
// agent reads in a cycle with its default collectors on (the /proc tables, every network
// interface's attributes under /sys/class/net, its own /proc/self files), with minimal parsing
// (lines counted, mount points cut out of the mount table), lists the directories the agent
// lists, calls statfs on every mount point and uname once, and does nothing else: no series, no
// encoding, no sending. It repeats this every INTERVAL_MS milliseconds for SECONDS seconds and
// then prints the CPU time it used per cycle, to set beside the agent's own figure.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Reads a whole file into `buf` with open, read until end of file, close; `buf` grows as needed
// and keeps its size for the next cycle. Returns the bytes read, or -1.
long readWhole(const char* path, std::vector<char>& buf) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t used = 0;
  for (;;) {
    if (used == buf.size()) buf.resize(buf.size() * 2);
    const ssize_t n = ::read(fd, buf.data() + used, buf.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return static_cast<long>(used);
}

std::size_t countLines(const std::vector<char>& buf, long size) {
  std::size_t lines = 0;
  const char* p = buf.data();
  const char* end = p + size;
  while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) !=
         nullptr) {
    ++lines;
    ++p;
  }
  return lines;
}

// Field 5 of a mountinfo line with "\040" and "\011" decoded, as the agent reads mount points.
void mountPointOf(std::string_view line, std::string& out) {
  out.clear();
  std::size_t pos = 0;
  for (int field = 1; field < 5; ++field) {
    pos = line.find(' ', pos);
    if (pos == std::string_view::npos) return;
    ++pos;
  }
  const std::size_t end = line.find(' ', pos);
  const std::string_view raw = line.substr(pos, end == std::string_view::npos ? end : end - pos);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && raw.substr(i, 4) == "\\040") {
      out += ' ';
      i += 3;
    } else if (raw[i] == '\\' && raw.substr(i, 4) == "\\011") {
      out += '\t';
      i += 3;
    } else {
      out += raw[i];
    }
  }
}

struct Totals {
  unsigned long long lines = 0;
  unsigned long long statfsCalls = 0;
  unsigned long long failures = 0;
};

void readLines(const char* path, std::vector<char>& buf, Totals& totals) {
  const long n = readWhole(path, buf);
  if (n < 0) {
    ++totals.failures;
    return;
  }
  totals.lines += countLines(buf, n);
}

// The entries of a directory other than "." and "..", into `names` (reused across cycles).
void listDirectory(const char* path, std::vector<std::string>& names, Totals& totals) {
  names.clear();
  DIR* dir = ::opendir(path);
  if (dir == nullptr) {
    ++totals.failures;
    return;
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the directory stream is this function's alone
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.emplace_back(e->d_name);
    }
  }
  ::closedir(dir);
}

void oneCycle(std::vector<char>& buf, std::string& mountPoint, std::vector<std::string>& names,
              Totals& totals) {
  static const char* const kFiles[] = {"/proc/stat",
                                       "/proc/meminfo",
                                       "/proc/net/dev",
                                       "/proc/net/route",
                                       "/proc/diskstats",
                                       "/proc/uptime",
                                       "/proc/loadavg",
                                       "/proc/vmstat",
                                       "/proc/pressure/cpu",
                                       "/proc/pressure/memory",
                                       "/proc/pressure/io",
                                       "/proc/net/netstat",
                                       "/proc/net/snmp",
                                       "/proc/net/snmp6",
                                       "/proc/net/sockstat",
                                       "/proc/net/sockstat6",
                                       "/proc/net/softnet_stat",
                                       "/proc/net/arp",
                                       "/proc/net/udp",
                                       "/proc/net/udp6",
                                       "/proc/net/stat/nf_conntrack",
                                       "/proc/sys/net/netfilter/nf_conntrack_count",
                                       "/proc/sys/net/netfilter/nf_conntrack_max",
                                       "/proc/sys/fs/file-nr",
                                       "/proc/sys/kernel/random/entropy_avail",
                                       "/proc/self/stat",
                                       "/proc/self/status"};
  for (const char* path : kFiles) readLines(path, buf, totals);

  // The agent's own open files are counted by listing them.
  listDirectory("/proc/self/fd", names, totals);
  // Every interface's attributes, one small file each.
  static const char* const kInterfaceFiles[] = {"address",
                                                "addr_assign_type",
                                                "carrier",
                                                "carrier_changes",
                                                "carrier_down_count",
                                                "carrier_up_count",
                                                "dev_id",
                                                "dormant",
                                                "duplex",
                                                "flags",
                                                "ifalias",
                                                "ifindex",
                                                "iflink",
                                                "link_mode",
                                                "mtu",
                                                "name_assign_type",
                                                "netdev_group",
                                                "operstate",
                                                "speed",
                                                "tx_queue_len",
                                                "type",
                                                "statistics/rx_nohandler"};
  listDirectory("/sys/class/net", names, totals);
  std::string path;
  for (const std::string& iface : names) {
    for (const char* file : kInterfaceFiles) {
      path.assign("/sys/class/net/").append(iface).append("/").append(file);
      // Some attributes cannot be read for some kinds of interface; the agent skips those too.
      if (readWhole(path.c_str(), buf) >= 0) ++totals.lines;
    }
  }

  long n = readWhole("/proc/1/mountinfo", buf);
  if (n < 0) n = readWhole("/proc/self/mountinfo", buf);
  if (n < 0) {
    ++totals.failures;
  } else {
    std::string_view text(buf.data(), static_cast<std::size_t>(n));
    while (!text.empty()) {
      const std::size_t eol = text.find('\n');
      mountPointOf(text.substr(0, eol), mountPoint);
      text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
      if (mountPoint.empty()) continue;
      struct statfs st {};
      ++totals.statfsCalls;
      if (::statfs(mountPoint.c_str(), &st) != 0) ++totals.failures;
    }
  }

  struct utsname u {};
  if (::uname(&u) != 0) ++totals.failures;
}

double seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

bool parsePositive(const char* text, long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && out > 0;
}

}  // namespace

int main(int argc, char** argv) {
  long intervalMs = 0;
  long runSeconds = 0;
  if (argc != 3 || !parsePositive(argv[1], intervalMs) || !parsePositive(argv[2], runSeconds)) {
    std::fprintf(stderr, "Usage: halvern-floor INTERVAL_MS SECONDS\n");
    return 2;
  }

  std::vector<char> buf(64 * 1024);
  std::string mountPoint;
  std::vector<std::string> names;
  Totals totals;
  unsigned long long cycles = 0;

  // Only the loop counts: the start of the process (loading, linking) is no part of a cycle.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  const long long startNs = start.tv_sec * 1000000000LL + start.tv_nsec;
  const long long endNs = startNs + runSeconds * 1000000000LL;
  const long long stepNs = intervalMs * 1000000LL;
  // Ticks lie on start + k * interval, like the agent's, so a slow cycle does not shift the rest.
  for (long long tick = startNs; tick < endNs; tick += stepNs) {
    const timespec at{static_cast<time_t>(tick / 1000000000LL),
                      static_cast<long>(tick % 1000000000LL)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    oneCycle(buf, mountPoint, names, totals);
    ++cycles;
  }

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const double user = seconds(usage.ru_utime) - seconds(before.ru_utime);
  const double sys = seconds(usage.ru_stime) - seconds(before.ru_stime);
  std::printf(
      "cycles=%llu interval_ms=%ld cpu_user_s=%.3f cpu_sys_s=%.3f cpu_per_cycle_us=%.1f "
      "lines_per_cycle=%.0f statfs_per_cycle=%.0f failures=%llu max_rss_kb=%ld\n",
      cycles, intervalMs, user, sys, cycles ? (user + sys) * 1e6 / static_cast<double>(cycles) : 0,
      cycles ? static_cast<double>(totals.lines) / static_cast<double>(cycles) : 0,
      cycles ? static_cast<double>(totals.statfsCalls) / static_cast<double>(cycles) : 0,
      totals.failures, usage.ru_maxrss);
  return 0;
}
