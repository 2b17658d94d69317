// How a client's stay ends: the replies it may still want after its end of
// stream, the hand-over to a client that waits, and what the line still
// holds when the last client has gone.
#ifndef SERIALGATE_WINDDOWN_H_
#define SERIALGATE_WINDDOWN_H_

#include <chrono>
#include <cstddef>

#include "err.h"

class Session;
struct Client;

// The time the line needs to send this many bytes at its speed now (start,
// 8 data and stop bits a byte), plus the wind-down's margin.
std::chrono::milliseconds LineTime(const Session& session, size_t bytes);

// The quiet that ends a wind-down while another client waits: a reply
// still on the line (about kHandOverQuietBytes byte times) keeps it, a
// client that only closed does not.
std::chrono::milliseconds HandOverQuiet(const Session& session);

// After the client's end of stream: a client that sent a query and shut its
// sending side still wants the reply, however it comes: in parts, late, or
// as an echo of a large upload still on its way back. It stays while bytes
// move either way (the line sending what it holds included), until they
// have been quiet for windDown.quiet and its output has gone out, and no
// longer than windDown.replyLimit after the end of stream. Once another
// client waits, a much shorter quiet ends it (HandOverQuiet): a client that
// closed rather than half-closed cannot be told from one that waits for
// more, and must not keep the next one out. A client whose output failed
// has closed; one that never exchanged a byte has nothing to wait for.
void AwaitReplies(Session& session, Client& client);

// Lets the line send what the last client's bytes left queued, for as long
// as the device keeps taking them and no longer than the line needs. True
// when nothing is left queued, as far as the system tells.
bool DrainDevice(Session& session);

// A client that leaves the line in break would hold it there for every
// other client and the next opener: some drivers keep break across a close.
// A line in break cannot send what the session left queued either. Takes
// the line out of a break that client put it in; null: whoever did.
void ClearBreak(Session& session, const Client* by);

// The last client's end: what the line still holds is sent as the line's
// time allows (thrown away when abandoned: a stop, a take-over, a stalled
// device), then the port closes, which ends the device reader.
void CloseForLastClient(Session& session, bool abandoned);

// The error a client's connection ends on, once whatever it still holds is
// thrown away and counted as its dropped bytes; bounded in time, as the
// peer may go on sending.
Err DiscardUntilEnd(Session& session, Client& client);

// Bytes that never reach the device are said so, with their count, as the
// chunk lines have counted only what was written.
void LogDropped(size_t n);

#endif  // SERIALGATE_WINDDOWN_H_
