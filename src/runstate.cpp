/*
 * Holds the process-wide stop state and the command line's options, and words the lines about
 * ignored arguments and about what is served. Each option is registered with one shared flag set
 * during static initialization and leaves a pointer to its value. The pointers give the defaults
 * until ParseCommandLine has run, so settings must be read after it.
 */
#include "runstate.h"

#include <cstdint>

#include "allow.h"
#include "netaddr.h"
#include "serial.h"

std::atomic<bool> forever{true};
Mailbox<2> sigReadConn;

// Must stay above the options: objects in one source file are initialized in order of definition,
// and each option below calls a method of this one.
FlagSet commandLine;
std::string* pPort = commandLine.String("port", "COM1", "Serial port");
// A line speed is a positive 32-bit number on every platform.
int64_t* pBaud = commandLine.Int64("baud", kDefaultBaud, "Serial baud", 1, UINT32_MAX);
// No range is given here, unlike the baud: a port such as 70000 is left to the check against
// kMaxPort when listening starts.
uint64_t* pListen = commandLine.Uint64("listen", 5500, "TCP listen port");
bool* pRfc2217 = commandLine.Bool(
    "rfc2217", false,
    "Line control (RFC 2217): clients may set the line's speed and format, DTR, RTS and break");
std::string* pBind = commandLine.String(
    "bind", "", "IP address or localhost to listen on (empty: every address)", CheckBindValue);
int64_t* pControlBatch = commandLine.Duration(
    "control-batch", 0,
    "RFC 2217: a DTR or RTS change waits this long for the other line's, and both change together "
    "(0: each at once)");
std::string* pAllow = commandLine.String(
    "allow", "", "Client networks let in, comma-separated CIDR or addresses (empty: every client)",
    CheckAllowValue);
int64_t* pClients = commandLine.Int64("clients", 1, "Clients that share the port at once", 1);
int64_t* pHold = commandLine.Duration(
    "hold", 0,
    "When the device goes away, its clients stay connected this long while it is opened again by "
    "its name (0: the session ends)");
bool* pTakeover = commandLine.Bool(
    "takeover", false, "A client that arrives while a session runs ends it and is served at once");

bool* pVersion = commandLine.Bool("version", false, "Print the version and exit");

FlagSet::Result ParseCommandLine(const std::vector<std::string>& args,
                                 std::vector<std::string>* ignored) {
  // Arguments left from an earlier call must not be reported again.
  ignored->clear();
  return commandLine.Parse(args, ignored);
}

std::string IgnoredText(const std::vector<std::string>& ignored) {
  if (ignored.empty()) return "";
  // A device named without -port is the usual slip; the line shows where
  // the options ended, each argument readable on its own.
  std::string out = "Ignoring arguments after the options:";
  for (const std::string& arg : ignored) out += " " + QuoteIfNeeded(arg);
  return out;
}

std::string StartText(const std::string& device, int64_t baud, bool rfc2217,
                      const std::vector<std::string>& addrs) {
  std::string out = "Serving " + device + " at " + std::to_string(baud) + " baud (" +
                    (rfc2217 ? "RFC 2217" : "raw") + ") on ";
  for (size_t i = 0; i < addrs.size(); i++) out += (i == 0 ? "" : " and ") + addrs[i];
  return out;
}
