// The usage text the program prints, written out once for every test that
// checks it byte for byte.
#ifndef SERIALGATE_TESTS_USAGE_TEXT_H_
#define SERIALGATE_TESTS_USAGE_TEXT_H_

#include <string>

// Everything after the "Usage of PROGRAM:" line.
inline const char* UsageBody() {
  // The adjacent literals join into one string, so a line of output ends only at "\n". Where a
  // sentence is split over two literals, the space before the break belongs to the output. Options
  // stand in alphabetical order, each with its description on a second line after four spaces and
  // a tab. A changed default, such as 5500, has to be changed here too.
  return "  -allow string\n"
         "    \tClient networks let in, comma-separated CIDR or addresses (empty: every client)\n"
         "  -baud int\n"
         "    \tSerial baud (default 115200)\n"
         "  -bind string\n"
         "    \tIP address or localhost to listen on (empty: every address)\n"
         "  -clients int\n"
         "    \tClients that share the port at once (default 1)\n"
         "  -control-batch duration\n"
         "    \tRFC 2217: a DTR or RTS change waits this long for the other line's, and both "
         "change together (0: each at once)\n"
         "  -hold duration\n"
         "    \tWhen the device goes away, its clients stay connected this long while it is "
         "opened again by its name (0: the session ends)\n"
         "  -listen uint\n"
         "    \tTCP listen port (default 5500)\n"
         "  -port string\n"
         "    \tSerial port (default \"COM1\")\n"
         "  -rfc2217\n"
         "    \tLine control (RFC 2217): clients may set the line's speed and format, DTR, RTS and "
         "break\n"
         "  -takeover\n"
         "    \tA client that arrives while a session runs ends it and is served at once\n"
         "  -version\n"
         "    \tPrint the version and exit\n";
}

// The program name goes in exactly as given, so callers pass it in the form they expect to see
// printed.
inline std::string UsageFor(const std::string& program) {
  return "Usage of " + program + ":\n" + UsageBody();
}

#endif  // SERIALGATE_TESTS_USAGE_TEXT_H_
