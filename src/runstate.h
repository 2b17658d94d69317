// Run state shared between the main thread and the listener worker, and the
// command line's option values, which main reads once.
#ifndef SERIALGATE_RUNSTATE_H_
#define SERIALGATE_RUNSTATE_H_

#include <atomic>
#include <cstdint>
#include <string>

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

#endif  // SERIALGATE_RUNSTATE_H_
