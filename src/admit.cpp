// The check of -allow at the door, apart from allow.cpp, which has the
// networks alone and so builds without the network and the log.
#include "allow.h"
#include "logger.h"
#include "net.h"

bool LetIn(Conn& conn, const std::vector<AllowNet>& nets) {
  NetAddr peer;
  if (nets.empty() || (conn.Peer(&peer) && AllowedClient(nets, peer))) return true;
  LogText("Refused " + conn.RemoteAddr() + ": not in -allow");
  conn.Close();
  return false;
}
