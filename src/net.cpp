// What Conn, Listener and ListenTcp do alike on every platform; the rest is
// the net twin's, reached through net_platform.h.
#include "net.h"

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "logger.h"
#include "net_platform.h"
#include "netaddr.h"
#include "sys.h"

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;
const std::string& Conn::LocalAddr() const { return impl_->local; }
const std::string& Conn::RemoteAddr() const { return impl_->remote; }
bool Conn::Peer(NetAddr* out) const {
  if (impl_->peerKnown) *out = impl_->peer;
  return impl_->peerKnown;
}

std::unique_lock<std::recursive_mutex> Conn::HoldSend() {
  return std::unique_lock<std::recursive_mutex>(impl_->sendMutex);
}

void Conn::SetReadDeadline(Deadline deadline) { impl_->deadlineNs.store(DeadlineNs(deadline)); }

void NetSysOptionFailed(const char* what, long code) {
  // Never destroyed, like everything a detached worker may touch while the
  // process exits.
  static std::mutex& mutex = *new std::mutex;
  static std::set<std::string>& logged = *new std::set<std::string>;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!logged.insert(what).second) return;
  }
  Logf("setsockopt %s: %s", what, SystemMessage(code).c_str());
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;
const std::string& Listener::Addr() const { return impl_->addrs.front(); }
const std::vector<std::string>& Listener::Addrs() const { return impl_->addrs; }
const std::vector<std::string>& Listener::AddrsNotUp() const { return impl_->notUp; }
uint16_t Listener::Port() const { return impl_->port; }

namespace {

// A failed step of listening: on the wildcard (at null) it names 0.0.0.0 and
// the port, whichever family serves it; on a -bind address that address.
Err ListenErr(const NetAddr* at, uint64_t port, const char* call, long code) {
  if (at == nullptr) return MakeErr(ListenFailureText(port, call, code));
  NetAddr a = *at;
  a.port = static_cast<uint16_t>(port);
  return MakeErr(ListenFailureText(a, SyscallCause(call, code)));
}

// One listening socket per address on port, or one for every address when
// addrs is empty. With port 0 the first socket's port is asked for on the
// others; *again tells that another program held it there.
Err OpenEach(Listener::Impl& l, const std::vector<NetAddr>& addrs, uint16_t port, bool* again) {
  *again = false;
  const char* call = "";
  if (addrs.empty()) {
    long code = NetSysListen(l, nullptr, 0, DualStack(NetSysDualStack), port, &call);
    if (code != 0) return ListenErr(nullptr, port, call, code);
    NetAddr bound;
    l.addrs.push_back(NetSysBoundAddr(l, 0, &bound) ? FormatAddr(bound) : std::string());
    return Err{};
  }
  const bool pick = port == 0;
  for (const NetAddr& a : addrs) {
    NetAddr at = a;
    at.port = port;
    uint32_t scope = 0;
    if (!at.zone.empty() && !NumericZone(at.zone, &scope) && !NetSysZoneIndex(at.zone, &scope))
      return MakeErr(ListenFailureText(at, kNoSuchInterfaceCause));
    const size_t i = l.addrs.size();  // the socket NetSysListen opens
    long code = NetSysListen(l, &at, scope, false, port, &call);
    if (code != 0) {
      *again = pick && port != 0 && NetSysAddrInUse(code);
      return ListenErr(&at, port, call, code);
    }
    NetAddr bound;
    if (NetSysBoundAddr(l, i, &bound)) at.port = port = bound.port;
    l.addrs.push_back(FormatAddr(at));
    if (!NetSysAddrIsUp(at, scope)) l.notUp.push_back(l.addrs.back());
  }
  return Err{};
}

// The last step of ListenTcp: the listener, named by its first address.
Err PublishListener(std::unique_ptr<Listener::Impl> impl, std::shared_ptr<Listener>* out) {
  NetAddr bound;
  if (NetSysBoundAddr(*impl, 0, &bound)) impl->port = bound.port;
  *out = std::make_shared<Listener>(std::move(impl));
  return Err{};
}

// How often a port the system chose for the first address may turn out to
// be taken on a later one before the listener gives up.
constexpr int kPickPortTries = 8;

}  // namespace

Err ListenTcp(uint64_t port, std::shared_ptr<Listener>* out) { return ListenTcp(port, {}, out); }

Err ListenTcp(uint64_t port, const std::vector<NetAddr>& addrs, std::shared_ptr<Listener>* out) {
  if (port > kMaxPort) return MakeErr(InvalidPortText(port));
  Err err;
  for (int tries = 0; tries < kPickPortTries; tries++) {
    // impl's destructor closes whatever was opened when a step fails.
    std::unique_ptr<Listener::Impl> impl = NetSysNewListener();
    bool again = false;
    err = OpenEach(*impl, addrs, static_cast<uint16_t>(port), &again);
    if (!err) {
      const char* call = "";
      long code = NetSysFinishListening(*impl, &call);
      if (code != 0) return ListenErr(addrs.empty() ? nullptr : &addrs.front(), port, call, code);
      return PublishListener(std::move(impl), out);
    }
    if (!again) return err;
  }
  return err;
}
