// Run state shared between the main thread and the listener worker, and the
// command line's option values, which main reads once.
#ifndef SERIALGATE_RUNSTATE_H_
#define SERIALGATE_RUNSTATE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "flags.h"
#include "mailbox.h"

// True until the stop sequence clears it; read before every accept.
extern std::atomic<bool> forever;

// The stop sequence puts one entry; the session supervisor takes it.
extern Mailbox<2> sigReadConn;

// How often the shutdown drain logs "waiting...N" while workers remain; the
// stop watch and the session supervisor wait for events, not periods.
extern std::chrono::milliseconds pollPeriod;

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

#endif  // SERIALGATE_RUNSTATE_H_
