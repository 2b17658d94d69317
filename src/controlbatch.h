// Pairs of DTR and RTS changes applied as one change of the lines. Boards
// wire the two through transistors to their reset and boot-mode pins, and a
// reset sequence works only if each pair changes together; over a network
// a client's two commands arrive a round trip apart. So a change is held
// for a short while in case the other line's follows. No I/O and no clock
// of its own: the caller passes the time and applies what comes back.
#ifndef SERIALGATE_CONTROLBATCH_H_
#define SERIALGATE_CONTROLBATCH_H_

#include <chrono>

#include "serial.h"

// A change of the output lines: which of them (ModemLine bits kLineDtr,
// kLineRts) and their new states in on. Nothing to do when which is 0.
struct OutputChange {
  unsigned which = 0;
  unsigned on = 0;
  bool operator==(const OutputChange& o) const { return which == o.which && on == o.on; }
};

// The caller answers each change at once, as asked, and applies what the
// calls return in the order they return it. Payload and every other
// command keep their order behind a held change: the caller calls Release
// before passing them on.
class ControlBatch {
 public:
  using Clock = std::chrono::steady_clock;

  // A window of 0 holds nothing: each change is returned at once.
  explicit ControlBatch(std::chrono::nanoseconds window) : window_(window) {}
  bool Batching() const { return window_.count() > 0; }

  // A DTR or RTS change asked at now; returns what is to be applied at
  // once. The other line's change within the window returns both; a
  // change of a line already held returns the held one, and the new one is
  // held in its place.
  OutputChange Change(ModemLine line, bool on, Clock::time_point now);
  // Something else arrived: returns the held change, to be applied first.
  OutputChange Release();
  // When the held change falls due; Clock::time_point::max() while none is
  // held.
  Clock::time_point Due() const;
  // The held change once it has fallen due at now.
  OutputChange Expire(Clock::time_point now);

 private:
  std::chrono::nanoseconds window_;
  OutputChange held_;
  Clock::time_point due_ = Clock::time_point::max();
};

#endif  // SERIALGATE_CONTROLBATCH_H_
