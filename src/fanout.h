// With several places, each device read goes to every client's bounded
// queue; the rule that says when a client has fallen behind and is
// dropped, as pure functions, and the fan-out that applies it.
#ifndef SERIALGATE_FANOUT_H_
#define SERIALGATE_FANOUT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class LogBatch;
class Session;

// How far a client may fall behind the device, in bytes: what the line
// sends in kShareQueueSeconds at its speed, within kShareQueueMin and
// kShareQueueMax.
size_t ClientQueueLimit(uint64_t baud);

// Queued for a client and not yet sent by its socket: past the limit, it
// has fallen behind.
bool FallsBehind(size_t queued, size_t unsent, size_t limit);

// Whether a client's socket is asked what it has not sent: only once its
// queue is half way to the limit, as one system call a client a read would
// cost every client.
bool AsksUnsent(size_t queued, size_t limit);

// A client's backlog with the read counted in: its queue, what its socket
// holds as far as it was asked (AsksUnsent), and what it holds asked
// regardless.
struct Backlog {
  size_t queued = 0;
  size_t unsentAsked = 0;
  size_t unsent = 0;
  // Its place is free already: it neither falls behind nor keeps up.
  bool gone = false;
};

// What a read does: a client that overflows is dropped, but only while
// another keeps up (its queue and its socket's unsent bytes within the
// limit), as a link that stalled still takes bytes into its socket for a
// while and would otherwise look better than one that only fell behind for
// a moment. While nobody keeps up, the reader waits (drop is then empty),
// so the device is read at the pace of the fastest client, as with one.
struct FanOutPlan {
  bool wait = false;
  std::vector<bool> drop;  // by client, when not waiting
};
FanOutPlan PlanFanOut(const std::vector<Backlog>& clients, size_t limit);

// Gives every client of the session the read (already escaped for RFC 2217
// clients) under that rule, dropping who falls behind with its log line:
// written at once, without waiting, to a lone client with nothing queued,
// and queued for the writer of every other (and for the rest of what the
// lone one did not take). The lines held in *held go out before the reader waits
// for room.
void FanOut(Session& session, const char* data, size_t n, LogBatch* held);

#endif  // SERIALGATE_FANOUT_H_
