// Does what a threaded daemon does with the C library's thread primitives,
// one step per line ("step=ok" or "step=FAILED ..."), then "threads=ok":
// condition variables timing out and being woken on the real-time and the
// monotonic clock, thread create and join, contended and timed mutexes, and
// a small pool of workers that wait with timeouts between tasks. A futex
// operation the filter refuses makes the C library abort here, as it does a
// daemon. Nothing sleeps but through these waits: the daemon's filter has
// no nanosleep.
#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

bool failed = false;

void step(const char* name, bool ok, const char* why = "") {
  std::printf("%s=%s%s\n", name, ok ? "ok" : "FAILED ", ok ? "" : why);
  std::fflush(stdout);
  failed = failed || !ok;
}

timespec after(clockid_t clock, long ms) {
  timespec t;
  clock_gettime(clock, &t);
  t.tv_nsec += ms * 1000000L;
  t.tv_sec += t.tv_nsec / 1000000000L;
  t.tv_nsec %= 1000000000L;
  return t;
}

// A pthread condition variable on `clock`: a timed wait nobody ends, then
// one another thread ends by signalling.
void condOnClock(const char* name, clockid_t clock) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, clock);
  pthread_cond_t cond;
  pthread_cond_init(&cond, &attr);
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;

  pthread_mutex_lock(&mu);
  timespec until = after(clock, 20);
  int rc = pthread_cond_timedwait(&cond, &mu, &until);
  pthread_mutex_unlock(&mu);
  std::string key = std::string(name) + "-timeout";
  step(key.c_str(), rc == ETIMEDOUT, "no time-out");

  bool ready = false;
  std::thread signaller([&] {
    pthread_mutex_lock(&mu);
    ready = true;
    pthread_cond_signal(&cond);
    pthread_mutex_unlock(&mu);
  });
  pthread_mutex_lock(&mu);
  rc = 0;
  until = after(clock, 5000);
  while (!ready && rc == 0) rc = pthread_cond_timedwait(&cond, &mu, &until);
  pthread_mutex_unlock(&mu);
  signaller.join();
  key = std::string(name) + "-woken";
  step(key.c_str(), ready && rc == 0, "not woken");
  pthread_cond_destroy(&cond);
  pthread_condattr_destroy(&attr);
}

// Workers that take tasks from a queue and, while it is empty, wait with a
// time-out so they notice the pool closing.
class Pool {
 public:
  explicit Pool(int n) {
    for (int i = 0; i < n; ++i) workers_.emplace_back([this] { run(); });
  }
  ~Pool() {
    {
      std::lock_guard l(mu_);
      closing_ = true;
    }
    for (auto& w : workers_) w.join();
  }
  void Post(std::function<void()> f) {
    std::lock_guard l(mu_);
    tasks_.push_back(std::move(f));
    more_.notify_one();
  }

 private:
  void run() {
    std::unique_lock l(mu_);
    for (;;) {
      if (!tasks_.empty()) {
        auto f = std::move(tasks_.front());
        tasks_.pop_front();
        l.unlock();
        f();
        l.lock();
      } else if (closing_) {
        return;
      } else {
        more_.wait_for(l, 5ms);
      }
    }
  }
  std::mutex mu_;
  std::condition_variable more_;
  std::deque<std::function<void()>> tasks_;
  bool closing_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace

int main() {
  condOnClock("cond-realtime", CLOCK_REALTIME);
  condOnClock("cond-monotonic", CLOCK_MONOTONIC);

  {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock l(mu);
    step("condition-variable-wait-for", cv.wait_for(l, 20ms) == std::cv_status::timeout, "no time-out");
    auto t0 = std::chrono::system_clock::now();
    step("condition-variable-wait-until-system-clock", cv.wait_until(l, t0 + 20ms) == std::cv_status::timeout,
         "no time-out");
  }

  {
    std::mutex mu;
    long counter = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i) {
      ts.emplace_back([&] {
        for (int k = 0; k < 20000; ++k) {
          std::lock_guard l(mu);
          ++counter;
        }
      });
    }
    for (auto& t : ts) t.join();
    step("mutex-contended", counter == 8 * 20000, "lost increments");
  }

  {
    std::timed_mutex tm;
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
      std::lock_guard l(tm);
      held = true;
      while (!release) std::this_thread::yield();
    });
    while (!held) std::this_thread::yield();
    bool got = tm.try_lock_for(20ms);
    if (got) tm.unlock();
    bool gotUntil = tm.try_lock_until(std::chrono::system_clock::now() + 20ms);
    if (gotUntil) tm.unlock();
    release = true;
    holder.join();
    step("timed-mutex", !got && !gotUntil, "taken while held");
  }

  {
    std::atomic<int> done{0};
    std::mutex mu;
    std::condition_variable finished;
    constexpr int kTasks = 2000;
    {
      Pool pool(4);
      for (int i = 0; i < kTasks; ++i) {
        pool.Post([&] {
          if (++done == kTasks) {
            std::lock_guard l(mu);
            finished.notify_all();
          }
        });
      }
      std::unique_lock l(mu);
      finished.wait_for(l, 10s, [&] { return done == kTasks; });
    }
    step("thread-pool", done == kTasks, "tasks lost");
  }

  if (failed) return 1;
  std::printf("threads=ok\n");
  return 0;
}
