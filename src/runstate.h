// Run state shared between the main thread and the listener worker, and the
// command line's option values, which main reads once.
#ifndef SERIALGATE_RUNSTATE_H_
#define SERIALGATE_RUNSTATE_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "flags.h"
#include "mailbox.h"

// True until the stop sequence clears it; read before every accept.
extern std::atomic<bool> forever;

// The stop sequence puts one entry and wakes the live sessions' supervisors
// (RequestSessionStop); the supervisor of the running session takes it.
extern Mailbox<2> sigReadConn;

// The command line: declared before main runs, parsed once by main.
extern FlagSet commandLine;
extern std::string* pPort;
extern int64_t* pBaud;
extern uint64_t* pListen;
extern bool* pRfc2217;
// The address to listen on: empty for every address (ParseBindAddrs).
extern std::string* pBind;
// RFC 2217 mode: how long a DTR or RTS change waits for the other line's,
// in nanoseconds; 0 applies each at once.
extern int64_t* pControlBatch;
// The client networks let in: empty for every client (ParseAllowList).
extern std::string* pAllow;
extern bool* pTakeover;
extern int64_t* pClients;
extern int64_t* pHold;

extern bool* pVersion;

// Parses the program's arguments into the options above. The program takes
// no operands: what follows the options is ignored, returned in *ignored
// so that the program can say so.
FlagSet::Result ParseCommandLine(const std::vector<std::string>& args,
                                 std::vector<std::string>* ignored);

// The line that names the ignored arguments; empty when there are none.
std::string IgnoredText(const std::vector<std::string>& ignored);

// The line after "Start exchange data": the device, its speed, the mode and
// every listening address.
std::string StartText(const std::string& device, int64_t baud, bool rfc2217,
                      const std::vector<std::string>& addrs);

#endif  // SERIALGATE_RUNSTATE_H_
