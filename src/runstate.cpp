#include "runstate.h"

#include "tuning.h"

std::atomic<bool> forever{true};
Mailbox<2> sigReadConn;
std::chrono::milliseconds pollPeriod = kPollPeriod;

FlagSet commandLine;
std::string* pPort = commandLine.String("port", "COM1", "Serial port");
int64_t* pBaud = commandLine.Int64("baud", 115200, "Serial baud");
uint64_t* pListen = commandLine.Uint64("listen", 5500, "TCP listen port");
bool* pRfc2217 = commandLine.Bool(
    "rfc2217", false,
    "Line control (RFC 2217): clients may set the line's speed and format, DTR, RTS and break");
