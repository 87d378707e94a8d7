// The one concurrency toolkit of the program: a bounded, closable queue
// (capacity 0 means every send waits for its receiver) and a wait for the
// first of several queues to become ready. Every queue and wait of the
// launcher is built from these.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace cloistra {

using Clock = std::chrono::steady_clock;

namespace detail {

// A waiter parked on several queues at once; the queues poke it whenever they
// may have become ready.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool poked = false;
  void Poke() {
    std::lock_guard l(mu);
    poked = true;
    cv.notify_all();
  }
};

}  // namespace detail

// What every queue exposes to WaitAny.
class Selectable {
 public:
  virtual ~Selectable() = default;
  // A receive would not block: a value is waiting or the queue is closed.
  virtual bool RecvReady() const = 0;
  virtual void AddWaiter(const std::shared_ptr<detail::Waiter>& w) const = 0;
  virtual void RemoveWaiter(const std::shared_ptr<detail::Waiter>& w) const = 0;
};

enum class SendResult { kSent, kClosed, kTimeout };

template <class T>
class Chan final : public Selectable {
 public:
  explicit Chan(std::size_t capacity) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  std::size_t Capacity() const { return cap_; }

  // Blocks until the value is queued (capacity > 0) or taken by a receiver
  // (capacity 0). Fails only when the queue is or becomes closed.
  bool Send(T v) { return SendUntil(std::move(v), std::nullopt) == SendResult::kSent; }

  // Like Send, but gives up after `timeout`; a value that timed out is withdrawn.
  SendResult SendFor(T v, Clock::duration timeout) { return SendUntil(std::move(v), Clock::now() + timeout); }

  // Never blocks: queues the value if there is room (for capacity 0, only when
  // a receiver is already waiting). Returns false if it did not.
  bool TrySend(T v) {
    std::unique_lock l(mu_);
    if (closed_) return false;
    if (cap_ == 0) {
      if (waitingReceivers_ <= items_.size()) return false;
    } else if (items_.size() >= cap_) {
      return false;
    }
    pushLocked(std::move(v));
    return true;
  }

  // Blocks until a value arrives; nullopt once the queue is closed and empty.
  std::optional<T> Recv() { return RecvUntil(std::nullopt); }
  std::optional<T> RecvFor(Clock::duration timeout) { return RecvUntil(Clock::now() + timeout); }
  std::optional<T> TryRecv() {
    std::unique_lock l(mu_);
    if (items_.empty()) return std::nullopt;
    return popLocked();
  }

  // Wakes every waiter; later sends fail, receivers drain what is queued.
  void Close() {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    cv_.notify_all();
    pokeLocked();
  }

  bool Closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }

  std::size_t Size() const {
    std::lock_guard l(mu_);
    return items_.size();
  }

  bool RecvReady() const override {
    std::lock_guard l(mu_);
    return !items_.empty() || closed_;
  }
  void AddWaiter(const std::shared_ptr<detail::Waiter>& w) const override {
    std::lock_guard l(mu_);
    waiters_.push_back(w);
  }
  void RemoveWaiter(const std::shared_ptr<detail::Waiter>& w) const override {
    std::lock_guard l(mu_);
    std::erase(waiters_, w);
  }

 private:
  SendResult SendUntil(T v, std::optional<Clock::time_point> deadline) {
    std::unique_lock l(mu_);
    auto wait = [&](auto pred) {
      if (deadline) return cv_.wait_until(l, *deadline, pred);
      cv_.wait(l, pred);
      return true;
    };
    std::size_t room = cap_ == 0 ? 1 : cap_;
    if (!wait([&] { return closed_ || items_.size() < room; })) return SendResult::kTimeout;
    if (closed_) return SendResult::kClosed;
    std::uint64_t seq = pushLocked(std::move(v));
    if (cap_ > 0) return SendResult::kSent;
    // Unbuffered: the value counts as sent only once a receiver took it.
    wait([&] { return taken_ > seq || closed_; });
    if (taken_ > seq) return SendResult::kSent;
    // Still queued (it is the only queued value when capacity is 0): withdraw it.
    items_.pop_back();
    ++withdrawn_;
    cv_.notify_all();
    return closed_ ? SendResult::kClosed : SendResult::kTimeout;
  }

  std::optional<T> RecvUntil(std::optional<Clock::time_point> deadline) {
    std::unique_lock l(mu_);
    ++waitingReceivers_;
    pokeLocked();  // a sender blocked in WaitAny-free TrySend loops may retry
    auto pred = [&] { return !items_.empty() || closed_; };
    bool ok = true;
    if (deadline) {
      ok = cv_.wait_until(l, *deadline, pred);
    } else {
      cv_.wait(l, pred);
    }
    --waitingReceivers_;
    if (!ok || items_.empty()) return std::nullopt;
    return popLocked();
  }

  std::uint64_t pushLocked(T v) {
    items_.push_back(std::move(v));
    std::uint64_t seq = pushed_++ - withdrawn_;
    cv_.notify_all();
    pokeLocked();
    return seq;
  }

  T popLocked() {
    T v = std::move(items_.front());
    items_.pop_front();
    ++taken_;
    cv_.notify_all();
    return v;
  }

  void pokeLocked() const {
    for (auto& w : waiters_) w->Poke();
  }

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  std::size_t waitingReceivers_ = 0;
  // Sequence bookkeeping for unbuffered sends: a value with sequence s has
  // been received once taken_ > s.
  std::uint64_t pushed_ = 0;
  std::uint64_t withdrawn_ = 0;
  std::uint64_t taken_ = 0;
  mutable std::vector<std::shared_ptr<detail::Waiter>> waiters_;
};

// Waits until one of `chans` is ready to receive (a value waits or it is
// closed) and returns its index, or nullopt when `timeout` passed first
// (no timeout waits for ever). The caller then receives with TryRecv; with
// several receivers on one queue that may find it empty again.
std::optional<std::size_t> WaitAny(std::initializer_list<const Selectable*> chans,
                                   std::optional<Clock::duration> timeout = std::nullopt);

}  // namespace cloistra
