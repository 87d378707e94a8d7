// Waiting for sockets when the peer on the other side is about to answer.
#pragma once

#include <poll.h>

#include <span>

namespace cloistra::net {

// Waits like poll(2). A relay or a negotiation that sleeps between
// messages costs each hop a wake-up, and a wake-up that crosses processors
// is most of a round trip on a busy or virtual machine (an idle virtual
// processor is halted, and waking it goes through the host); so the waiter
// first looks again and again for a short while. A look fails when nothing
// came in time, or when another thread wanted the processor meanwhile (a
// peer that needs it to answer, or any other work, comes first); each
// failure doubles the number of waits that then sleep at once, and a look
// that succeeds resets that. An idle connection, or a machine with better
// uses for the processor, soon costs next to nothing.
//
// A peer the caller has just written to is woken with the hint that its
// waker is about to sleep, so on a busy machine it is often queued on the
// caller's own processor; the waiter steps aside for it once before it
// looks (sched_yield), so the peer answers at once instead of waiting for
// the scheduler to preempt the look, and that preemption does not count
// against looking. With nobody queued behind it, the yield returns at once.
//
// One waiter per connection: what it learnt of that peer's pace is its
// state. Not for use by two threads at once.
class Waiter {
 public:
  // `wrote`: the caller has just written to a peer it now waits on.
  // `timeoutMs` as for poll; a wait that may not sleep (0) never looks
  // longer than poll would.
  int Wait(std::span<pollfd> p, int timeoutMs, bool wrote);

 private:
  int look(std::span<pollfd> p);

  int backoff_ = 0, skip_ = 0;
};

}  // namespace cloistra::net
