#include "collector/periodic_collector.h"

#include <boost/asio/steady_timer.hpp>
#include <cassert>

#include "common/file_util.h"

namespace halvern {

using SteadyClock = std::chrono::steady_clock;

SeriesBuilder CollectorEnv::seriesBuilder() const {
  SeriesBuilder builder(prefix, hostname.empty() ? hostnameOrUnknown() : hostname, clock, naming);
  builder.renameTakenLabels(staticLabels);
  return builder;
}

namespace {

// The sink until one is set: takes every batch and keeps none.
class DroppingSink final : public BatchSink {
 public:
  bool offer(MetricBatch& batch) override {
    batch.clear();
    return true;
  }
};

}  // namespace

// Everything the scheduled work touches. Handlers hold it shared, so a handler that runs after
// the collector object is gone (a cancelled timer's last call) finds it whole.
struct PeriodicCollector::State : std::enable_shared_from_this<State> {
  State(std::unique_ptr<MetricSource> src, CollectorTexts t, const CollectorEnv& env,
        LoopOptions opts)
      : source(std::move(src)),
        texts(t),
        interval(env.interval),
        phase(env.phase),
        log(*env.logger),
        loop(env.loop),
        stats(env.stats),
        name(env.name),
        options(opts),
        capacity(env.capacity) {}

  std::unique_ptr<MetricSource> source;
  const CollectorTexts texts;
  const Duration interval;
  const Duration phase;
  Logger& log;
  EventLoop* const loop;
  AgentStats* const stats;
  const std::string name;
  const LoopOptions options;
  const std::size_t capacity;
  DroppingSink dropping;
  BatchSink* sink = &dropping;
  // Scheduler state: touched only on the loop (or, before start, by the owner).
  std::unique_ptr<boost::asio::steady_timer> timer;
  SteadyClock::time_point lastTick{};
  // Taken over from the collector this one replaces: begin() continues its ticks.
  std::optional<SteadyClock::time_point> continuedTick;
  bool started = false;
  std::atomic<bool> stopAsked{false};  // Stop was called (its stop text is due)
  bool stopped = false;
  bool collecting = false;  // an asynchronous collection is under way
  std::atomic<SteadyClock::rep> lastCompleted{0};

  void handOff(std::optional<MetricBatch> batch, SteadyClock::time_point began) {
    const SteadyClock::time_point now = SteadyClock::now();
    lastCompleted.store(now.time_since_epoch().count());
    if (stats != nullptr) {
      stats->collected(name, std::chrono::duration<double>(now - began).count(), !batch, now);
    }
    if (!batch) return;
    const bool standard = !texts.collected.empty();
    const std::size_t count = batch->size();
    if (standard) log.debug(texts.collected, {{"count", count}});
    if (!texts.empty.empty() && batch->empty()) {
      log.warn(texts.empty);
      return;
    }
    if (sink->offer(*batch)) {
      log.debug(texts.sent, {{"count", count}});
    } else {
      log.warn(texts.full);
    }
  }

  void step() {
    // A collection that still waits (for a hung mount, say) lets this tick pass: at most one
    // collection of a collector is ever under way.
    if (collecting) return;
    if (!texts.collected.empty()) log.debug(texts.start);
    collecting = true;
    const SteadyClock::time_point began = SteadyClock::now();
    source->collectAsync([self = shared_from_this(), began](std::optional<MetricBatch> batch) {
      self->collecting = false;
      // A stop that arrived meanwhile does not undo a collection that completed: its batch is
      // handed on as the last one.
      self->handOff(std::move(batch), began);
    });
  }

  void schedule() {
    if (stopped) return;
    const auto due = nextTick(lastTick, SteadyClock::now(), interval);
    timer->expires_at(due);
    timer->async_wait([self = shared_from_this(), due](const boost::system::error_code& ec) {
      if (ec || self->stopped) return;
      // How late the tick came is how long something else held the scheduler; the step's own
      // run is a stall of its own.
      const SteadyClock::time_point began = SteadyClock::now();
      self->loop->noteStall(began - due);
      self->lastTick = due;
      self->step();
      self->schedule();
      self->loop->noteStall(SteadyClock::now() - began);
    });
  }

  void begin() {
    if (stopped) return;
    timer = std::make_unique<boost::asio::steady_timer>(loop->context());
    // Later ticks lie on start + phase + k*interval; the first collection is not shifted. A
    // collector that replaces another keeps that one's ticks (a tick that fell while they were
    // replaced is due at once).
    lastTick = continuedTick ? *continuedTick : SteadyClock::now() + phase;
    if (options.collectAtStart) step();
    schedule();
  }

  void end() {
    if (stopped) return;
    stopped = true;
    if (timer) timer->cancel();
    source->cancel();
    if (started && !texts.stop.empty()) log.info(texts.stop);
  }
};

PeriodicCollector::PeriodicCollector(std::unique_ptr<MetricSource> source, CollectorTexts texts,
                                     const CollectorEnv& env, LoopOptions options)
    : state_(std::make_shared<State>(std::move(source), texts, env, options)) {}

PeriodicCollector::~PeriodicCollector() {
  // The sink may go right after the collector: no hand-off may follow, so the stop must have
  // happened on the loop before this returns.
  auto s = state_;
  if (s->loop == nullptr || !s->started) return;
  s->loop->call([&] {
    if (!s->stopAsked.load()) s->started = false;  // destroyed without stop: nothing is logged
    s->end();
  });
}

void PeriodicCollector::setSink(BatchSink* sink) {
  state_->sink = sink != nullptr ? sink : &state_->dropping;
}

std::size_t PeriodicCollector::capacity() const { return state_->capacity; }

void PeriodicCollector::start() {
  auto s = state_;
  assert(s->loop != nullptr && "a collector runs on the scheduler");
  s->log.info(s->texts.start);
  s->source->onStart();
  s->started = true;
  s->loop->post([s] { s->begin(); });
}

void PeriodicCollector::stop() {
  auto s = state_;
  if (s->loop == nullptr) return;
  s->stopAsked.store(true);
  s->loop->post([s] { s->end(); });
}

void PeriodicCollector::collectAndSend() {
  State& s = *state_;
  if (!s.texts.collected.empty()) s.log.debug(s.texts.start);
  const SteadyClock::time_point began = SteadyClock::now();
  s.handOff(s.source->collect(), began);
}

void PeriodicCollector::continueSchedule(const PeriodicCollector& previous) {
  const State& old = *previous.state_;
  State& s = *state_;
  if (old.interval != s.interval || old.phase != s.phase || !old.timer) return;
  s.continuedTick = old.lastTick;
}

std::optional<SteadyClock::time_point> PeriodicCollector::nextCollection() const {
  const State& s = *state_;
  if (!s.timer || s.stopped) return std::nullopt;
  return s.timer->expiry();
}

SteadyClock::time_point PeriodicCollector::lastCompleted() const {
  return SteadyClock::time_point(SteadyClock::duration(state_->lastCompleted.load()));
}

const CollectorTexts& PeriodicCollector::texts() const { return state_->texts; }

MetricSource& PeriodicCollector::source() { return *state_->source; }

void PeriodicCollector::wrapSource(
    const std::function<std::unique_ptr<MetricSource>(std::unique_ptr<MetricSource>)>& wrap) {
  assert(!state_->started && "a running collector keeps its source");
  state_->source = wrap(std::move(state_->source));
}

}  // namespace halvern
