// Who changes the line when several clients share it, and a client's
// com-port command applied under that rule: the owner's changes reach the
// line, anyone else is answered with the line as it is. What is a client's
// own (its masks, its suspend, its purge of what it has not received) is
// its own whoever owns the line.
#ifndef SERIALGATE_LINEOWNER_H_
#define SERIALGATE_LINEOWNER_H_

#include <cstddef>
#include <string>
#include <vector>

#include "comport.h"
#include "err.h"

class Session;
struct Client;

// A client as the choice of the owner sees it.
struct LineSeat {
  bool gone = false;         // its place is free
  bool windingDown = false;  // it ended its stream: it sends no more commands
};

// The line's owner among the clients in join order: the one connected
// longest that still sends. npos when none does.
constexpr size_t kNoOwner = static_cast<size_t>(-1);
size_t LineOwner(const std::vector<LineSeat>& clients);

// The query form of a command that would change the line; false for one
// that changes nothing of it (a query, or what is the client's own).
bool LineQuery(const ComCommand& cmd, ComCommand* query);

// One client's com-port command, its answer appended to *out. *purged is
// set when the command threw away what the device had not taken yet (the
// owner's purge of the output). A port error is returned.
Err ApplyClientCommand(Session& session, Client& client, const ComCommand& cmd, std::string* out,
                       bool* purged);

// A telnet BRK: a break on the line from its owner; anyone else's is
// refused as its SET-CONTROL break on would be. Neither asks for an answer.
Err ApplyClientBreak(Session& session, Client& client);

#endif  // SERIALGATE_LINEOWNER_H_
