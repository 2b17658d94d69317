// The door: whether an accepted client may come in (-allow), and the log of
// those turned away, summarised so that a flood of refused connections
// cannot flood the log too.
#ifndef SERIALGATE_ADMIT_H_
#define SERIALGATE_ADMIT_H_

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "allow.h"

class Conn;

// Refusals per client host: the first refusal of a host in a period is
// logged in full; those that follow it within the period are counted, and
// the count is one line once the period is over. No I/O: it only says what
// to log.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kPeriod{1000};
  // Hosts counted at once; refusals of further hosts are counted together.
  static constexpr size_t kMaxHosts = 1024;

  // client is the address with its port ("10.9.8.7:40112", "[::1]:5100").
  // Returns the lines due now, this refusal's included when it is logged.
  std::vector<std::string> Refused(const std::string& client, Clock::time_point now);
  // The counts whose period is over by now.
  std::vector<std::string> Due(Clock::time_point now);
  // Every count held, whatever its period: at the stop.
  std::vector<std::string> Flush();

 private:
  struct Host {
    Clock::time_point since;
    size_t held = 0;
  };
  static std::string HeldLine(const std::string& host, size_t held);
  std::map<std::string, Host> hosts_;
};

// Lets conn's client in, or closes conn at once: a refused client never
// reaches the port. Logs what refusals says is due.
bool LetIn(Conn& conn, const std::vector<AllowNet>& nets, RefusalLog& refusals);

#endif  // SERIALGATE_ADMIT_H_
