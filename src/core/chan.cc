/*
 * Waits on several queues by registering one shared waiter with each of them, then rechecking
 * readiness after every poke until a queue is ready or the deadline passes.
 */
#include "core/chan.h"

namespace cloistra {

std::optional<std::size_t> WaitAny(std::initializer_list<const Selectable*> chans,
                                   std::optional<Clock::duration> timeout) {
  auto firstReady = [&]() -> std::optional<std::size_t> {
    std::size_t i = 0;
    for (const Selectable* c : chans) {
      if (c->RecvReady()) return i;
      ++i;
    }
    return std::nullopt;
  };
  if (auto r = firstReady()) return r;
  // A zero or negative timeout makes this a plain poll that registers nothing.
  if (timeout && *timeout <= Clock::duration::zero()) return std::nullopt;

  auto w = std::make_shared<detail::Waiter>();
  for (const Selectable* c : chans) c->AddWaiter(w);
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  std::optional<std::size_t> result;
  for (;;) {
    // Checked after registering, so a value that arrived in between is seen.
    if ((result = firstReady())) break;
    std::unique_lock l(w->mu);
    if (deadline) {
      if (!w->cv.wait_until(l, *deadline, [&] { return w->poked; })) break;
    } else {
      w->cv.wait(l, [&] { return w->poked; });
    }
    // Cleared before the next check, so a poke during that check is kept and the next wait returns
    // at once. A poke alone proves nothing: a receiver starting to wait also sends one.
    w->poked = false;
  }
  for (const Selectable* c : chans) c->RemoveWaiter(w);
  return result;
}

}  // namespace cloistra
