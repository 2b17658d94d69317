#include "lineowner.h"

#include <mutex>

#include "linecontrol.h"
#include "logger.h"
#include "session.h"

size_t LineOwner(const std::vector<LineSeat>& clients) {
  for (size_t i = 0; i < clients.size(); i++)
    if (!clients[i].gone && !clients[i].windingDown) return i;
  return kNoOwner;
}

bool LineQuery(const ComCommand& cmd, ComCommand* query) {
  using namespace comport;
  *query = cmd;
  switch (cmd.code) {
    case kSetBaudRate:
    case kSetDataSize:
    case kSetParity:
    case kSetStopSize:
      query->value = kQuery;
      return cmd.value != kQuery;
    case kSetControl: {
      // Each SET-CONTROL value's query: flow control, break, DTR, RTS,
      // inbound flow control.
      static const unsigned char kQueryOf[] = {0,  0,  0,  0,  4,  4,  4,  7, 7,  7,
                                               10, 10, 10, 13, 13, 13, 13, 0, 13, 0};
      if (cmd.value >= sizeof kQueryOf) return false;
      query->value = kQueryOf[cmd.value];
      return query->value != cmd.value;
    }
    default:
      return false;
  }
}

namespace {

// The owner's name when the client does not own the line; empty when it
// does (or nobody does: a lone client that winds down still may).
std::string OtherOwner(Session& session, const Client& client) {
  const ClientPtr owner = session.Owner();
  return owner && owner.get() != &client ? owner->name : std::string();
}

}  // namespace

Err ApplyClientCommand(Session& session, Client& client, const ComCommand& cmd, std::string* out,
                       bool* purged) {
  using namespace comport;
  *purged = false;
  const std::string owner = OtherOwner(session, client);
  const bool owns = owner.empty();
  const bool purgeReceive =
      cmd.code == kPurgeData && (cmd.value == kPurgeReceive || cmd.value == kPurgeBoth);
  // What the device said and this client has not received yet is its own
  // to throw away.
  if (purgeReceive && client.queued) {
    std::lock_guard<std::mutex> lock(session.Mutex());
    // A read the client has the start of goes on whole.
    std::shared_ptr<const std::string> started;
    if (!client.queue.empty() && client.frontSent > 0) started = client.queue.front();
    client.queue.clear();
    client.queuedBytes = 0;
    if (started) {
      client.queue.push_back(started);
      client.queuedBytes = started->size() - client.frontSent;
    }
  }
  switch (cmd.code) {
    case kSignature:
    case kNotifyLineState:
    case kNotifyModemState:
    case kSetLineStateMask:
    case kSetModemStateMask:
    case kFlowControlSuspend:
    case kFlowControlResume: {
      Err err = ApplyComCommand(*client.codec, *session.port, cmd, out);
      if (cmd.code == kFlowControlResume) session.Announce();
      return err;
    }
    case kPurgeData:
      if (owns) break;
      if (cmd.value >= kPurgeReceive && cmd.value <= kPurgeBoth)
        AppendComReply(kPurgeData, cmd.value, out);
      return Err{};
    default:
      break;
  }
  ComCommand query;
  const bool refused = LineQuery(cmd, &query) && !owns;
  const size_t answered = out->size();
  Err err;
  {
    std::lock_guard<std::mutex> lock(session.lineMutex);
    err = ApplyComCommand(*session.line, *session.port, refused ? query : cmd, out);
    session.baud.store(session.line->format.baud);
    if (!err && !refused && cmd.code == kSetControl &&
        (cmd.value == kBreakOn || cmd.value == kBreakOff))
      session.breakBy = session.line->breakOn ? &client : nullptr;
  }
  if (!err && owns) *purged = cmd.code == kPurgeData && cmd.value != kPurgeReceive;
  // Asking for what the line already has is no refusal worth a line.
  std::string asked;
  AppendComReply(cmd.code, cmd.value, &asked);
  if (!err && refused && !client.refusalLogged &&
      out->compare(answered, std::string::npos, asked) != 0) {
    client.refusalLogged = true;
    Logf("Line change from %s refused: %s controls the line", client.name.c_str(), owner.c_str());
  }
  return err;
}

Err ApplyClientBreak(Session& session, Client& client) {
  if (!OtherOwner(session, client).empty()) {
    std::string unasked;
    bool purged = false;
    return ApplyClientCommand(session, client, ComCommand{comport::kSetControl, comport::kBreakOn},
                              &unasked, &purged);
  }
  std::lock_guard<std::mutex> lock(session.lineMutex);
  return SendTelnetBreak(*session.line, *session.port);
}
