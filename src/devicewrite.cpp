#include "devicewrite.h"

#include <algorithm>
#include <cstdint>

#include "logger.h"
#include "session.h"
#include "winddown.h"

bool DeviceTurns::Take(const void* who, const std::function<bool()>& gaveUp) {
  std::unique_lock<std::mutex> lock(mutex_);
  waiting_.push_back(who);
  changed_.wait(lock, [&] { return waiting_.front() == who || gaveUp(); });
  if (!gaveUp()) return true;
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), who));
  lock.unlock();
  changed_.notify_all();
  return false;
}

void DeviceTurns::Give(const void* who) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!waiting_.empty() && waiting_.front() == who) waiting_.pop_front();
  }
  changed_.notify_all();
}

bool DeviceTurns::Contended() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size() > 1;
}

void DeviceTurns::Wake() {
  { std::lock_guard<std::mutex> lock(mutex_); }
  changed_.notify_all();
}

Err SendToDevice(Session& session, Client& client, const char* buf, size_t n, bool* abandoned,
                 const WhileHeld* whileHeld) {
  SerialPort& port = *session.port;
  Conn& conn = *client.conn;
  const WindDown& wind = session.settings.windDown;
  // One place has nobody to take turns with.
  const bool turns = !session.direct;
  const std::function<bool()> gaveUp = [&] { return session.stop.load() || client.aborted.load(); };
  size_t taken = 0;
  Err err;
  Clock::time_point progress = Clock::now();
  Clock::time_point leftBy = Clock::time_point::max();
  Clock::time_point looked = progress;
  size_t queued = SIZE_MAX;
  bool holding = false;
  auto giveUp = [&] {
    *abandoned = true;
    client.dropped += n - taken;
  };
  while (taken < n) {
    if (turns && !holding) {
      if (!session.turns.Take(&client, gaveUp)) {
        giveUp();
        break;
      }
      holding = true;
      // Waiting for others' turns is not the device stalling.
      progress = looked = Clock::now();
    }
    size_t want = n - taken;
    if (holding && session.turns.Contended()) want = std::min(want, kChunk - taken % kChunk);
    size_t k = 0;
    err = port.WriteSome(buf + taken, want, &k, wind.writeCheck);
    taken += k;
    // Written out at once: a write that did not take everything is
    // followed by a wait for room.
    LogBatch batch;
    AddTaken(batch, kToDeviceLine, k);
    batch.Commit();
    // A device that is away (-hold) took nothing: the port counted the rest
    // as dropped, and nothing typed at a dead board reaches the next one.
    if (err.Is(ErrKind::kAway)) {
      err = Err{};
      break;
    }
    if (err || taken == n) break;
    if (gaveUp()) {
      giveUp();
      break;
    }
    if (k == 0 && whileHeld != nullptr && (*whileHeld)()) break;
    // A chunk is whole: the turn goes to whoever waits only at its end.
    if (holding && taken % kChunk == 0 && session.turns.Contended()) {
      session.turns.Give(&client);
      holding = false;
      continue;
    }
    // The device is slower than the client. While it takes bytes, what its
    // line holds and whether the client is still there are looked at only
    // once a check period: each look is a system call, and a fast device
    // takes a read in many small writes.
    Clock::time_point now = Clock::now();
    if (k > 0) {
      progress = now;
      if (now - looked < wind.writeCheck) continue;
    }
    looked = now;
    // A slow line takes nothing for a while yet empties its queue: that is
    // progress too.
    size_t nowQueued = port.OutputQueued();
    if (nowQueued < queued) progress = now;
    queued = nowQueued;
    if (leftBy == Clock::time_point::max() && conn.PeerLeft()) {
      leftBy =
          now + std::max(wind.replyLimit, LineTime(session, n - taken + conn.Unread() + nowQueued));
    }
    if (leftBy != Clock::time_point::max() && (now - progress >= wind.stall || now >= leftBy)) {
      giveUp();
      break;
    }
  }
  if (holding) session.turns.Give(&client);
  return err;
}
