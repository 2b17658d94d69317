/*
 * Keeps at most one change, in held_ with its deadline due_, and gives it up only through Release,
 * which resets both together.
 */
#include "controlbatch.h"

OutputChange ControlBatch::Change(ModemLine line, bool on, Clock::time_point now) {
  const OutputChange asked{static_cast<unsigned>(line), on ? static_cast<unsigned>(line) : 0u};
  if (window_.count() <= 0) return asked;
  // With a 20 ms window, DTR held at 0 ms and RTS asked at 5 ms come back as one change holding
  // both bits.
  if (held_.which != 0 && (held_.which & asked.which) == 0 && now <= due_) {
    const OutputChange both{held_.which | asked.which, held_.on | asked.on};
    Release();
    return both;
  }
  // The same line again, or the other one too late: the held change goes
  // first, alone.
  const OutputChange first = Release();
  held_ = asked;
  due_ = now + window_;
  return first;
}

OutputChange ControlBatch::Release() {
  const OutputChange held = held_;
  held_ = OutputChange{};
  due_ = Clock::time_point::max();
  return held;
}

ControlBatch::Clock::time_point ControlBatch::Due() const { return due_; }

OutputChange ControlBatch::Expire(Clock::time_point now) {
  if (held_.which == 0 || now < due_) return OutputChange{};
  return Release();
}
