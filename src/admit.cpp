// The check of -allow at the door, apart from allow.cpp, which has the
// networks alone and so builds without the network and the log.
#include "admit.h"

#include "logger.h"
#include "net.h"

namespace {

// The client's host: its address without the port.
std::string HostOf(const std::string& client) {
  const size_t colon = client.rfind(':');
  return colon == std::string::npos ? client : client.substr(0, colon);
}

// The key under which the hosts past kMaxHosts are counted together.
const char kOtherHosts[] = "";

}  // namespace

std::string RefusalLog::HeldLine(const std::string& host, size_t held) {
  const std::string who = host.empty() ? "other clients" : host;
  return "Refused " + who + " " + std::to_string(held) + " more " + (held == 1 ? "time" : "times") +
         ": not in -allow";
}

std::vector<std::string> RefusalLog::Refused(const std::string& client, Clock::time_point now) {
  std::vector<std::string> lines = Due(now);
  std::string host = HostOf(client);
  auto at = hosts_.find(host);
  if (at != hosts_.end()) {
    at->second.held++;
    return lines;
  }
  if (hosts_.size() >= kMaxHosts) {
    Host& other = hosts_[kOtherHosts];
    if (other.held++ == 0) other.since = now;
    return lines;
  }
  hosts_[host] = Host{now, 0};
  lines.push_back("Refused " + client + ": not in -allow");
  return lines;
}

std::vector<std::string> RefusalLog::Due(Clock::time_point now) {
  std::vector<std::string> lines;
  for (auto at = hosts_.begin(); at != hosts_.end();) {
    if (now - at->second.since < kPeriod) {
      ++at;
      continue;
    }
    if (at->second.held > 0) lines.push_back(HeldLine(at->first, at->second.held));
    at = hosts_.erase(at);
  }
  return lines;
}

std::vector<std::string> RefusalLog::Flush() {
  std::vector<std::string> lines;
  for (const auto& host : hosts_)
    if (host.second.held > 0) lines.push_back(HeldLine(host.first, host.second.held));
  hosts_.clear();
  return lines;
}

bool LetIn(Conn& conn, const std::vector<AllowNet>& nets, RefusalLog& refusals) {
  const RefusalLog::Clock::time_point now = RefusalLog::Clock::now();
  NetAddr peer;
  std::vector<std::string> lines;
  const bool in = nets.empty() || (conn.Peer(&peer) && AllowedClient(nets, peer));
  if (in) {
    lines = refusals.Due(now);
  } else {
    conn.Close();
    lines = refusals.Refused(conn.RemoteAddr(), now);
  }
  for (const auto& line : lines) LogText(line);
  return in;
}
