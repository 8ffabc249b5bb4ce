// halvern-local-gateway: the agents' WebSocket peer on one machine or in front of a fleet. It
// decodes every envelope, prints a line per batch, answers each message, and can forward the
// remote-write bodies to a Prometheus remote-write receiver. See --help.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gateway/gateway_server.h"

namespace {

void write(std::FILE* f, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}

// A fleet holds a descriptor per agent; the soft limit (often 1024) would cap it far below what
// the hard limit allows.
void raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace halvern::gateway;
  ::signal(SIGPIPE, SIG_IGN);
  auto cl = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!cl) {
    std::fprintf(stderr, "halvern-local-gateway: %s\n%s", cl.error().text().c_str(), kUsage);
    return 2;
  }
  if (cl->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  GatewayEnv env;
  env.options = cl->options;
  if (!env.options.tokensFile.empty()) {
    auto tokens = TokenTable::load(env.options.tokensFile);
    if (!tokens) {
      std::fprintf(stderr, "halvern-local-gateway: --tokens %s\n", tokens.error().text().c_str());
      return 2;
    }
    env.tokens = std::move(*tokens);
  }
  env.out = [](std::string_view line) { write(stdout, line); };
  env.err = [](std::string_view line) { write(stderr, line); };
  raiseDescriptorLimit();

  // Every thread started from here on inherits the blocked signals; only sigwait below takes
  // them, so a stop request is handled as ordinary code rather than in a signal handler.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto server = GatewayServer::create(std::move(env));
  if (!server) {
    std::fprintf(stderr, "halvern-local-gateway: %s\n", server.error().text().c_str());
    return 1;
  }
  (*server)->start();
  write(stdout, (*server)->describe() + "\n");
  int sig = 0;
  sigwait(&stopSignals, &sig);
  write(stderr, std::string("stopping on ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") + "\n");
  (*server)->shutdown();
  (*server)->wait();
  write(stderr, "stopped\n");
  return 0;
}
