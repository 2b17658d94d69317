#include "runstate.h"

#include <cstdint>

#include "netaddr.h"
#include "serial.h"

std::atomic<bool> forever{true};
Mailbox<2> sigReadConn;

FlagSet commandLine;
std::string* pPort = commandLine.String("port", "COM1", "Serial port");
// A line speed is a positive 32-bit number on every platform.
int64_t* pBaud = commandLine.Int64("baud", kDefaultBaud, "Serial baud", 1, UINT32_MAX);
uint64_t* pListen = commandLine.Uint64("listen", 5500, "TCP listen port");
bool* pRfc2217 = commandLine.Bool(
    "rfc2217", false,
    "Line control (RFC 2217): clients may set the line's speed and format, DTR, RTS and break");
std::string* pBind = commandLine.String(
    "bind", "", "IP address or localhost to listen on (empty: every address)", CheckBindValue);
