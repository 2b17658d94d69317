// The close protocol shared by every object that one thread may close while
// another is blocked on it: a connection, the listening socket, the port.
// Closing a descriptor while another thread is blocked on it lets the number
// be reused under that thread, so the object counts the operations in flight
// and is released only when nobody is using it.
//
// An object taking part has a member `OpGate gate`, a member `wake` whose
// Signal() wakes the operations blocked on it for good (gate_posix.h,
// gate_win32.h), and a Release() that frees its descriptors or handles.
#ifndef SERIALGATE_OPGATE_H_
#define SERIALGATE_OPGATE_H_

#include <mutex>

class OpGate {
  template <typename Obj>
  friend class GateScope;
  template <typename Obj>
  friend bool ShutAndWake(Obj& obj);

  // Starts an operation; false once the gate is shut.
  bool Enter() {
    std::lock_guard<std::mutex> lock(mu_);
    if (shut_) return false;
    inflight_++;
    return true;
  }
  // Ends an operation; true when the caller must now release the resource.
  bool Leave() {
    std::lock_guard<std::mutex> lock(mu_);
    inflight_--;
    if (!shut_ || inflight_ != 0 || released_) return false;
    released_ = true;
    return true;
  }
  // Refuses new operations; true when this call shut the gate. Called only
  // from inside the gate, so the release is left to Leave.
  bool Shut() {
    std::lock_guard<std::mutex> lock(mu_);
    bool first = !shut_;
    shut_ = true;
    return first;
  }

  std::mutex mu_;
  int inflight_ = 0;
  bool shut_ = false;
  bool released_ = false;
};

// One operation on obj, for as long as the scope lasts. Test it before
// touching obj's descriptors: false once obj was closed. The last operation
// to leave a shut gate releases obj, whichever way it leaves.
template <typename Obj>
class GateScope {
 public:
  explicit GateScope(Obj& obj) : obj_(obj), entered_(obj.gate.Enter()) {}
  ~GateScope() {
    if (entered_ && obj_.gate.Leave()) obj_.Release();
  }
  GateScope(const GateScope&) = delete;
  GateScope& operator=(const GateScope&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  Obj& obj_;
  const bool entered_;
};

// The same for an operation that must not run beside another of its kind:
// it takes mu first, then passes obj's gate, and leaves in the reverse order.
template <typename Obj>
class SerializedGateScope {
 public:
  SerializedGateScope(Obj& obj, std::mutex& mu) : lock_(mu), op_(obj) {}
  explicit operator bool() const { return static_cast<bool>(op_); }

 private:
  std::lock_guard<std::mutex> lock_;
  GateScope<Obj> op_;
};

// What Close does: shuts obj's gate and wakes the operations blocked behind
// it. The closer counts as an operation while it signals: otherwise a woken
// operation could leave, release the descriptors and let their numbers be
// reused, and the signal would land in whatever was opened next. True when
// this call closed obj, false when it was closed already.
template <typename Obj>
bool ShutAndWake(Obj& obj) {
  GateScope<Obj> op(obj);
  if (!op || !obj.gate.Shut()) return false;
  obj.wake.Signal();
  return true;
}

#endif  // SERIALGATE_OPGATE_H_
