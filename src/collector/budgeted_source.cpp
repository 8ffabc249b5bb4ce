#include "collector/budgeted_source.h"

#include <boost/asio/steady_timer.hpp>
#include <utility>

#include "common/blocking_worker.h"

namespace halvern {

BudgetTimer loopTimer(EventLoop& loop) {
  return [&loop](Duration delay, std::function<void()> fn) {
    auto timer = std::make_shared<boost::asio::steady_timer>(loop.context(), delay);
    timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
      if (!ec) fn();
    });
    return std::function<void()>([timer] { timer->cancel(); });
  };
}

Duration defaultBudget(Duration interval) { return interval - interval / 10; }

CollectionLane& CollectionLane::instance() {
  static CollectionLane* const lane = new CollectionLane();
  return *lane;
}

void CollectionLane::post(Task task) {
  std::lock_guard lock(mu_);
  tasks_.push_back(std::move(task));
  if (active_ == 0) startDrainer();
}

void CollectionLane::unstick() {
  std::vector<std::function<void()>> done;
  {
    std::lock_guard lock(mu_);
    ++generation_;
    active_ = 0;
    if (!tasks_.empty()) startDrainer();
    done.swap(handBacks_);
  }
  // Whatever the stuck drainer finished before it stuck goes back from here.
  for (auto& handBack : done) handBack();
}

void CollectionLane::startDrainer() {
  ++active_;
  auto drainer = [this, generation = generation_] { drain(generation); };
  if (runThread_) {
    runThread_(std::move(drainer));
  } else {
    KernelCallWorker::instance().post(std::move(drainer));
  }
}

void CollectionLane::drain(unsigned generation) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      if (handBacks_.empty()) break;
      std::vector<std::function<void()>> done;
      done.swap(handBacks_);
      lock.unlock();
      for (auto& handBack : done) handBack();
      done.clear();  // what they hold goes before the lock is taken again
      lock.lock();
      continue;
    }
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    std::function<void()> handBack = task();
    task = nullptr;
    lock.lock();
    if (handBack) handBacks_.push_back(std::move(handBack));
  }
  // A drainer of an earlier generation was already given up on; another is counted instead.
  if (generation == generation_) --active_;
}

// One collection handed to the worker. The worker and the scheduler share it.
struct BudgetedSource::Job {
  explicit Job(std::shared_ptr<MetricSource> s) : source(std::move(s)) {}

  std::shared_ptr<MetricSource> source;  // released by the worker once collected
  std::optional<MetricBatch> batch;      // written by the worker before `finished`
  std::atomic<bool> finished{false};     // the worker is done with it
  // Held while the worker hands the batch to the loop, and by cancel(): once cancel() has
  // returned, the worker no longer touches the loop, which may then go.
  std::mutex mu;
  bool abandoned = false;  // nothing will be reported: the worker need not collect
  // Scheduler only.
  bool over = false;  // `done` was called, or the collection was cancelled
  Done done;
  std::function<void()> cancelTimer;

  // On the scheduler: the timer goes here, never with the job on the worker, which may outlive
  // the loop.
  void stopTimer() {
    if (cancelTimer) std::exchange(cancelTimer, nullptr)();
  }
};

BudgetedSource::BudgetedSource(const CollectorEnv& env, std::shared_ptr<MetricSource> inner,
                               BudgetOptions options)
    : inner_(std::move(inner)),
      warn_(*env.logger, options.warnEvery, env.monotonic),
      name_(env.name),
      options_(std::move(options)),
      onLane_(!options_.runBlocking),
      loop_(env.loop) {
  if (options_.budget <= Duration::zero()) options_.budget = defaultBudget(env.interval);
  if (!options_.startTimer && loop_ != nullptr) options_.startTimer = loopTimer(*loop_);
}

BudgetedSource::~BudgetedSource() { cancel(); }

void BudgetedSource::skip() {
  warn_.warn("Collection took longer than its budget, skipped",
             {{"collector", name_}, {"budget", options_.budget}});
}

void BudgetedSource::collectAsync(Done done) {
  if (loop_ == nullptr) {
    done(inner_->collect());
    return;
  }
  // A collection still running (a read the kernel holds) keeps its thread; no second one joins.
  if (job_ && !job_->finished.load(std::memory_order_acquire)) {
    skip();
    done(std::nullopt);
    return;
  }
  auto job = std::make_shared<Job>(inner_);
  job->done = std::move(done);
  job_ = job;
  // `this` is used only while the job is not over: cancel(), which runs on the scheduler before
  // this source goes, marks it over first.
  job->cancelTimer = options_.startTimer(options_.budget, [this, job] {
    if (!job->over) overBudget(job);
  });
  // Runs off the scheduler; returns what hands the batch back.
  CollectionLane::Task task = [job, loop = loop_]() -> std::function<void()> {
    bool skipped = false;
    {
      std::lock_guard lock(job->mu);
      skipped = job->abandoned;
    }
    std::optional<MetricBatch> batch;
    if (!skipped) batch = job->source->collect();
    // The collector may be gone by now; if so it ends here, off the scheduler.
    job->source = nullptr;
    return [job, loop, batch = std::move(batch)]() mutable {
      std::lock_guard lock(job->mu);
      // Set last: a job seen finished no longer touches the loop.
      auto finish = [&] { job->finished.store(true, std::memory_order_release); };
      if (job->abandoned) return finish();
      job->batch = std::move(batch);
      loop->post([job] {
        if (job->over) return;
        job->over = true;
        job->stopTimer();
        // `done` holds the collector's loop state, which holds this source: it must not stay
        // behind in the job.
        Done handOff = std::exchange(job->done, nullptr);
        handOff(std::move(job->batch));
      });
      finish();
    };
  };
  if (onLane_) {
    CollectionLane::instance().post(std::move(task));
  } else {
    options_.runBlocking([task = std::move(task)] {
      if (auto handBack = task()) handBack();
    });
  }
}

void BudgetedSource::overBudget(const std::shared_ptr<Job>& job) {
  job->over = true;
  job->cancelTimer = nullptr;  // it has fired
  {
    std::lock_guard lock(job->mu);
    job->abandoned = true;
  }
  if (onLane_) CollectionLane::instance().unstick();
  skip();
  Done done = std::exchange(job->done, nullptr);
  done(std::nullopt);
}

void BudgetedSource::cancel() {
  if (!job_) return;
  job_->over = true;
  {
    std::lock_guard lock(job_->mu);
    job_->abandoned = true;
  }
  job_->done = nullptr;
  job_->stopTimer();
}

std::unique_ptr<PeriodicCollector> withBudget(const CollectorEnv& env,
                                              std::unique_ptr<PeriodicCollector> collector,
                                              BudgetOptions options) {
  if (!collector) return collector;
  collector->wrapSource([&](std::unique_ptr<MetricSource> inner) -> std::unique_ptr<MetricSource> {
    return std::make_unique<BudgetedSource>(env, std::move(inner), std::move(options));
  });
  return collector;
}

}  // namespace halvern
