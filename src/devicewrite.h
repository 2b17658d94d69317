// The clients' writes to the device: turns that keep one client's upload
// from holding up another's keystroke, and the one write path with its
// give-up rules.
#ifndef SERIALGATE_DEVICEWRITE_H_
#define SERIALGATE_DEVICEWRITE_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "err.h"

class Session;
struct Client;

// Turns at the device, in the order they were asked for. While nobody else
// waits, the holder writes as much as the device takes; once somebody
// waits, the holder gives the turn up after the chunk under way, so a
// keystroke waits for one other client's chunk at most.
class DeviceTurns {
 public:
  // Waits for the turn of who (any distinct pointer), or until gaveUp()
  // holds (checked whenever the turns change or Wake is called); false then,
  // and the turn is not held.
  bool Take(const void* who, const std::function<bool()>& gaveUp);
  void Give(const void* who);
  // Somebody other than the holder waits for a turn.
  bool Contended();
  // Wakes every waiter, to look at its gaveUp() again.
  void Wake();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<const void*> waiting_;  // the holder first
};

// Runs while a write to the device takes nothing (flow control holds the
// line); true when the rest of that write is to be dropped (purged).
using WhileHeld = std::function<bool()>;

// One write of the client's bytes to the device, in turns where other
// clients write too; each turn's bytes stay whole and in the client's
// order. A device that takes nothing is waited for as long as the client
// stays, as a line without flow control cannot refuse bytes for good.
// *abandoned is set when the rest is given up, and the rest is counted as
// the client's dropped bytes: a stop request came, the client was ended
// for a newcomer, or the client has left and the device has stalled, or
// has had the time its line needs and the wind-down's limit both. A device
// slower than its line (a reader of a pseudo-terminal) gets the wind-down's
// time. Every chunk taken is logged as taken.
Err SendToDevice(Session& session, Client& client, const char* buf, size_t n, bool* abandoned,
                 const WhileHeld* whileHeld = nullptr);

#endif  // SERIALGATE_DEVICEWRITE_H_
