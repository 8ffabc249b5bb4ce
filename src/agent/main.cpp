// halvern-metric-agent: collects host metrics and ships them to the gateway.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_manager.h"
#include "agent/command_line.h"
#include "agent/once.h"
#include "agent/signals.h"
#include "agent/systemd_notify.h"
#include "agent/version.h"
#include "common/logger.h"
#include "config/check.h"

namespace {

std::optional<std::string> environment(const char* name) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once at the start, before any other thread
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // A reload request (systemctl reload) during the start must not kill the agent: held back
  // now, in every thread to come, and applied once the start is over.
  halvern::holdReloadSignal();
  // One malloc arena for the whole process. With an arena per thread, each arena keeps what its
  // threads freed; every reload ends and starts a dozen threads, which spread over more and more
  // arenas, and the resident memory grows by about a megabyte. The agent allocates little, so
  // sharing one arena costs no measurable time.
  ::mallopt(M_ARENA_MAX, 1);  // NOLINT(concurrency-mt-unsafe): no other thread exists yet
  // A write to a socket the gateway has closed must fail with an error the sender handles, not
  // kill the agent without a word.
  ::signal(SIGPIPE, SIG_IGN);

  const std::string version = halvern::resolveVersion();

  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string program = argc > 0 ? argv[0] : "halvern-metric-agent";
  auto parsed = halvern::parseCommandLine(args);
  if (parsed.outcome == halvern::ParsedCommandLine::Outcome::Invalid) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), halvern::usageText(program).c_str());
    return 2;
  }
  if (parsed.outcome == halvern::ParsedCommandLine::Outcome::Help) {
    std::fputs(halvern::usageText(program).c_str(), stderr);
    return 0;
  }
  const halvern::CommandLine& cl = parsed.values;
  if (cl.showVersion) {
    std::fprintf(stderr, "Halvern Metric Agent %s\n", version.c_str());
    return 0;
  }
  if (cl.checkConfig) {
    const std::vector<std::string> problems = halvern::checkConfig(cl.configPath);
    for (const std::string& problem : problems) std::fprintf(stderr, "%s\n", problem.c_str());
    return problems.empty() ? 0 : 1;
  }

  static halvern::StderrSink sink;
  static halvern::Logger logger(sink);
  if (cl.once) {
    const int status = halvern::runOnce(cl.configPath, logger, version, stdout);
    // As every end of the agent: without destructors, so that a measurement still stuck in the
    // kernel finds its logger in place should it return now.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  // Read here once: the agent's library code reads no environment variable.
  const halvern::NotifyEnvironment notifyEnv{
      environment("NOTIFY_SOCKET"), environment("WATCHDOG_USEC"), environment("WATCHDOG_PID")};
  // Like the manager, lives for the whole process: the process ends by _Exit, never by
  // returning from main.
  halvern::AgentOptions options;
  // Written once the configuration has chosen the log format, so that a JSON log is JSON from
  // its first line.
  options.announce = [version] {
    logger.announce("Starting Halvern Metric Agent", {{"version", version}});
  };
  // Without a service manager to tell, nobody is told (and no timer runs for it).
  if (notifyEnv.notifySocket) {
    options.notifier = halvern::NewLifecycleNotifier(notifyEnv, ::getpid(), logger).release();
  }
  auto* manager = new halvern::AgentManager(cl.configPath, logger, version, std::move(options));
  if (halvern::Error err = manager->start()) {
    logger.fatal("Failed to start agent manager", {{"error", err}});
  }
  halvern::serveSignals(*manager, logger);
}
