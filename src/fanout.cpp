#include "fanout.h"

#include <algorithm>
#include <mutex>

#include "logger.h"
#include "session.h"
#include "tuning.h"

size_t ClientQueueLimit(uint64_t baud) {
  const uint64_t atLineRate = baud / 10 * kShareQueueSeconds;
  return static_cast<size_t>(
      std::min<uint64_t>(kShareQueueMax, std::max<uint64_t>(kShareQueueMin, atLineRate)));
}

bool FallsBehind(size_t queued, size_t unsent, size_t limit) { return queued + unsent > limit; }

bool AsksUnsent(size_t queued, size_t limit) { return queued > limit / 2; }

FanOutPlan PlanFanOut(const std::vector<Backlog>& clients, size_t limit) {
  FanOutPlan plan;
  plan.drop.assign(clients.size(), false);
  bool anyBehind = false, anyKeepsUp = false;
  for (size_t i = 0; i < clients.size(); i++) {
    const Backlog& b = clients[i];
    if (b.gone) continue;
    plan.drop[i] = FallsBehind(b.queued, b.unsentAsked, limit);
    anyBehind = anyBehind || plan.drop[i];
    anyKeepsUp = anyKeepsUp || !FallsBehind(b.queued, b.unsent, limit);
  }
  if (anyBehind && !anyKeepsUp) {
    plan.wait = true;
    plan.drop.assign(clients.size(), false);
  }
  return plan;
}

namespace {

std::string BehindLine(const Client& client, size_t missed) {
  return "Client " + client.name + " dropped: it fell behind the device, " +
         std::to_string(missed) + " bytes missed";
}

}  // namespace

void FanOut(Session& session, const char* data, size_t n, LogBatch* held) {
  // The read is stored, once for every client, only when one has to queue
  // it.
  std::shared_ptr<const std::string> read;
  auto stored = [&] {
    if (!read) read = std::make_shared<const std::string>(data, n);
    return read;
  };
  std::vector<std::string> dropped;
  // A lone client with nothing queued is written here, without waiting:
  // a read then costs no other thread's turn, and one client of several
  // places about what a client of one place does. With more, each writer
  // sends in parallel: a send on a loopback link does the receiver's work
  // too, and ten in a row would hold up the next read.
  ClientPtr direct;
  {
    std::unique_lock<std::mutex> lock(session.Mutex());
    for (;;) {
      if (session.stop.load()) return;
      const size_t limit = ClientQueueLimit(session.baud.load());
      const std::vector<ClientPtr>& clients = session.ClientsLocked();
      // The common case: every queue far from its limit, no socket asked.
      bool near = false;
      for (const ClientPtr& c : clients)
        near = near || (!c->gone && AsksUnsent(c->queuedBytes + n, limit));
      std::vector<bool> drop;
      if (near) {
        std::vector<Backlog> backlogs(clients.size());
        for (size_t i = 0; i < clients.size(); i++) {
          const Client& c = *clients[i];
          Backlog& b = backlogs[i];
          b.gone = c.gone;
          if (c.gone) continue;
          b.queued = c.queuedBytes + n;
          b.unsent = c.conn->Unsent();
          b.unsentAsked = AsksUnsent(b.queued, limit) ? b.unsent : 0;
        }
        FanOutPlan plan = PlanFanOut(backlogs, limit);
        if (plan.wait) {
          lock.unlock();
          held->Commit();
          lock.lock();
          // A socket that drains wakes nobody until its writer's next write
          // ends: looked at again a check period later.
          session.readerWaits = true;
          session.Changed().wait_for(lock, session.settings.windDown.writeCheck);
          session.readerWaits = false;
          continue;
        }
        drop = plan.drop;
      }
      for (size_t i = 0; i < clients.size(); i++) {
        Client& c = *clients[i];
        if (c.gone) continue;
        if (!drop.empty() && drop[i]) {
          dropped.push_back(session.DropLocked(c, BehindLine(c, c.queuedBytes + n)));
          continue;
        }
        if (clients.size() == 1 && c.queue.empty() && c.answers.empty() && !c.busy &&
            !c.Suspended()) {
          c.busy = true;
          direct = clients[i];
          continue;
        }
        c.queue.push_back(stored());
        c.queuedBytes += n;
        c.ready.notify_one();
      }
      break;
    }
  }
  if (const ClientPtr& c = direct) {
    size_t k = 0;
    // A failure is its writer's to meet and tell: the rest is queued.
    c->conn->TryWrite(data, n, &k);
    if (k > 0) c->Touch();
    std::lock_guard<std::mutex> lock(session.Mutex());
    c->busy = false;
    // Its writer is woken only for what it has to write: answers queued
    // meanwhile waited for this write, and the rest of it.
    if (!c->gone && k < n) {
      c->queue.push_front(stored());
      c->frontSent = k;
      c->queuedBytes += n - k;
    }
    if (!c->queue.empty() || !c->answers.empty()) c->ready.notify_one();
  }
  for (const auto& line : dropped) LogText(line);
  // A dropped client's reader may wait for a turn at the device.
  if (!dropped.empty()) session.turns.Wake();
}
