// TCP: the listening socket and the client connection. A close from any
// thread makes a blocked operation on the same object fail at once.
#ifndef SERIALGATE_NET_H_
#define SERIALGATE_NET_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "err.h"
#include "tuning.h"
#include "waithook.h"

using Deadline = std::chrono::steady_clock::time_point;

struct NetAddr;  // netaddr.h

// What accepted connections get: the defaults of tuning.h, which only
// tests shorten (a vanished peer is then noticed in seconds).
struct TcpTimers {
  int keepAliveIdleSeconds = kKeepAliveIdleSeconds;
  int keepAliveIntervalSeconds = kKeepAliveIntervalSeconds;
  int keepAliveProbes = kKeepAliveProbes;
  int unackedTimeoutMs = kUnackedTimeoutMs;
};

class Conn {
 public:
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads up to len bytes; *n is at least 1 on success. The peer's orderly
  // close is ErrKind::kEndOfStream ("EOF"); an expired read deadline
  // ErrKind::kTimeout, after which the connection is still usable.
  Err Read(char* buf, size_t len, size_t* n);
  // The connection's one send path. Every write holds it while it runs, so
  // two threads' writes never interleave within one write; a writer whose
  // message takes several writes (each may take part of it) holds it across
  // them, and its writes then take it again on the same thread.
  std::unique_lock<std::recursive_mutex> HoldSend();
  // Writes all len bytes or fails; no deadline.
  Err Write(const char* buf, size_t len, size_t* n);
  // Writes what the connection takes now; when it takes nothing, waits for
  // room first. *n is at least 1 on success. beforeWait runs each time the
  // write is about to wait.
  Err WriteSome(const char* buf, size_t len, size_t* n, BeforeWait beforeWait = {});
  // Writes what the connection takes now, never waiting: *n is 0 when it
  // has no room, when another thread is writing, or where the system cannot
  // send without waiting for the send to complete (Windows' overlapped
  // sends), so the caller can queue the rest for a writer of its own.
  Err TryWrite(const char* buf, size_t len, size_t* n);
  // True once the peer has reset the connection or ended its stream, even
  // while bytes it sent are still unread. Never waits.
  bool PeerLeft();
  // The error a read reports once the peer's unread bytes are read, when
  // the peer has reset the connection; none while it has not.
  Err PeerReset();
  // Bytes received and not yet read.
  size_t Unread();
  // Bytes written and not yet taken by the peer, as far as the system
  // tells (0 where it cannot).
  size_t Unsent();
  // Applies to the reads that start after it; a zero time point removes
  // the deadline.
  void SetReadDeadline(Deadline deadline);
  // Sends our end of the stream; reading goes on.
  Err CloseWrite();
  Err Close();

  const std::string& LocalAddr() const;
  const std::string& RemoteAddr() const;
  // The peer's address; false when the system did not tell it.
  bool Peer(NetAddr* out) const;

 private:
  std::unique_ptr<Impl> impl_;
};

class Listener {
 public:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next client. Every accepted connection has Nagle's
  // algorithm off and keep-alive probes as timers says. A socket option the
  // system refuses is logged, once for the process: the connection works
  // without it, but a promise such as "a vanished client frees the port
  // within 90 s" may not hold.
  Err Accept(std::shared_ptr<Conn>* conn, const TcpTimers& timers = TcpTimers{});
  // True when a client is waiting to be accepted on any of the sockets.
  // Never waits and accepts nothing: a session winding down asks it to know
  // whether lingering would keep somebody out.
  bool ClientWaiting();
  Err Close();

  // The bound address, e.g. "[::]:5500"; the first one's when there are
  // more.
  const std::string& Addr() const;
  // Every bound address, and those among them that are not on this machine
  // yet (a -bind address at boot): each is served once it is.
  const std::vector<std::string>& Addrs() const;
  const std::vector<std::string>& AddrsNotUp() const;
  uint16_t Port() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Once per process, before any other call here.
void NetInit();

// Listens on port on every local address: one dual-stack IPv6 socket where
// the host supports it, else IPv4 only. Port 0 lets the system choose.
Err ListenTcp(uint64_t port, std::shared_ptr<Listener>* out);
// Listens on port on each of addrs (ParseBindAddrs; none means every
// address, as above), one socket each, IPv6 ones for IPv6 alone. Where the
// system allows it, an address that is not up yet does not fail: the socket
// serves it once it is. Port 0 lets the system choose one port for all.
Err ListenTcp(uint64_t port, const std::vector<NetAddr>& addrs, std::shared_ptr<Listener>* out);

#endif  // SERIALGATE_NET_H_
