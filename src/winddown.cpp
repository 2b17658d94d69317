/*
 * Ends a client's stay on the port in short waits: the port's count of queued output is read again
 * between them, and a drop in it counts as progress. AwaitReplies and DrainDevice both work this
 * way and give session.WaitUntil a condition that includes the stop flag. CloseForLastClient ties
 * the closing steps together: break off, queue sent or discarded, port closed, closing announced.
 */
#include "winddown.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "logger.h"
#include "session.h"

namespace {

// How often a wait looks at a line that is still sending what it holds, or
// at a client's output that is still going out.
std::chrono::milliseconds LineLookStep(const Session& session) {
  return std::min(session.settings.windDown.writeCheck, std::chrono::milliseconds(50));
}

Clock::time_point At(int64_t ns) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

bool OutputEmpty(Session& session, Client& client) {
  if (!client.queued) return true;
  std::lock_guard<std::mutex> lock(session.Mutex());
  return client.queue.empty() && client.answers.empty();
}

}  // namespace

std::chrono::milliseconds LineTime(const Session& session, size_t bytes) {
  const uint64_t baud = session.baud.load();
  // Ten bits a byte: 960 bytes at 9600 baud take 960 * 10 * 1000 / 9600 = 1000 ms. Speed 0 would
  // divide by zero, so it leaves just the margin.
  uint64_t ms = baud == 0 ? 0 : static_cast<uint64_t>(bytes) * 10 * 1000 / baud;
  return std::chrono::milliseconds(ms) + session.settings.windDown.drainMargin;
}

std::chrono::milliseconds HandOverQuiet(const Session& session) {
  const uint64_t baud = session.baud.load();
  const std::chrono::milliseconds quiet = session.settings.windDown.quiet;
  auto ms = std::chrono::milliseconds(
      baud == 0 ? quiet.count()
                : static_cast<int64_t>(uint64_t{kHandOverQuietBytes} * 10 * 1000 / baud));
  // The configured quiet is the upper bound, even over kHandOverQuietMin; at speed 0 the result is
  // that quiet itself.
  return std::min(quiet, std::max(kHandOverQuietMin, ms));
}

void AwaitReplies(Session& session, Client& client) {
  auto lastNs = [&] { return std::max(client.lastByteNs.load(), session.lastReadNs.load()); };
  // Zero means neither stamp has been set, so this returns before windingDown is touched.
  if (lastNs() == 0) return;
  {
    std::lock_guard<std::mutex> lock(session.Mutex());
    client.windingDown = true;
  }
  SerialPort& port = *session.port;
  const WindDown& wind = session.settings.windDown;
  const Clock::time_point limit = Clock::now() + wind.replyLimit;
  auto over = [&] {
    return session.stop.load() || session.portReadDone.load() || client.aborted.load() ||
           client.outputFailed.load();
  };
  size_t queued = port.OutputQueued();
  bool othersWait = false;
  for (;;) {
    if (over()) return;
    if (queued > 0) {
      size_t nowQueued = port.OutputQueued();
      // A queue that shrinks counts as activity; one that stands still does not, so a stalled line
      // cannot prolong the stay.
      if (nowQueued < queued) client.Touch();
      queued = nowQueued;
    }
    // Sticky: once a waiting client has been seen, the shorter quiet holds to the end, even if
    // that client gives up.
    othersWait = othersWait || (session.clientWaiting && session.clientWaiting());
    const Clock::time_point quietAt =
        At(lastNs()) + (othersWait ? HandOverQuiet(session) : wind.quiet);
    Clock::time_point now = Clock::now();
    if (now >= limit) return;
    Clock::time_point until = std::min(quietAt, limit);
    if (now >= quietAt) {
      if (OutputEmpty(session, client)) return;
      // Quiet, but what the device said has not all gone out yet.
      until = std::min(limit, now + LineLookStep(session));
    }
    // Without these two caps the wait could run to quietAt and miss a shrinking queue or a client
    // that arrives meanwhile.
    if (queued > 0) until = std::min(until, now + LineLookStep(session));
    if (!othersWait && session.clientWaiting) until = std::min(until, now + kHandOverLook);
    session.WaitUntil(until, over);
  }
}

bool DrainDevice(Session& session) {
  SerialPort& port = *session.port;
  size_t queued = port.OutputQueued();
  if (queued == 0) return true;
  const Clock::time_point limit = Clock::now() + LineTime(session, queued);
  Clock::time_point progress = Clock::now();
  while (queued > 0 && !session.stop.load()) {
    Clock::time_point now = Clock::now();
    // Two bounds: limit is fixed from the first count, while the stall bound moves on with each
    // drop in the queue.
    if (now >= limit || now - progress >= session.settings.windDown.stall) return false;
    session.WaitUntil(now + LineLookStep(session), [&] { return session.stop.load(); });
    size_t nowQueued = port.OutputQueued();
    if (nowQueued < queued) progress = Clock::now();
    queued = nowQueued;
  }
  return queued == 0;
}

void ClearBreak(Session& session, const Client* by) {
  if (!session.line) return;
  std::lock_guard<std::mutex> lock(session.lineMutex);
  if (!session.line->breakOn || (by != nullptr && session.breakBy != by)) return;
  // On failure breakOn and breakBy keep their values, so a later call tries again.
  if (Err err = session.port->SetBreak(false)) return;
  session.line->breakOn = false;
  session.breakBy = nullptr;
  LogText("Line break off");
}

void CloseForLastClient(Session& session, bool abandoned) {
  ClearBreak(session, nullptr);
  // Every byte logged as written reaches the device: what the line still
  // holds is thrown away only when it could not be sent in time (a stop
  // request, a stalled line, the time the line needs), as a port closed
  // with output queued waits for the line.
  if (abandoned || !DrainDevice(session)) LogDropped(session.port->DiscardOutput());
  session.port->Close();
  // Set before the announcement, so whoever reacts to that finds the flag already true.
  session.portClosed.store(true);
  session.Announce();
}

Err DiscardUntilEnd(Session& session, Client& client) {
  Conn& conn = *client.conn;
  // Set once, outside the loop, so a peer that keeps sending cannot push the deadline back.
  conn.SetReadDeadline(Clock::now() + session.settings.windDown.stall);
  char sink[kChunk * 16];
  for (;;) {
    size_t n = 0;
    Err err = conn.Read(sink, sizeof sink, &n);
    if (err) return err;
    client.dropped += n;
  }
}

void LogDropped(size_t n) {
  if (n > 0)
    Logf("Dropped %d bytes meant for the device", static_cast<int>(std::min<size_t>(n, INT32_MAX)));
}
