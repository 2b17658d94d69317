// Counts the operations in flight on a descriptor or handle so that it is
// released only when nobody is using it: closing a descriptor while another
// thread is blocked on it lets the number be reused under that thread.
#ifndef SERIALGATE_OPGATE_H_
#define SERIALGATE_OPGATE_H_

#include <mutex>

class OpGate {
 public:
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
    return TakeRelease();
  }
  // Refuses new operations. *first tells whether this call shut the gate;
  // the result is true when the caller must now release the resource.
  bool Shut(bool* first = nullptr) {
    std::lock_guard<std::mutex> lock(mu_);
    if (first != nullptr) *first = !shut_;
    shut_ = true;
    return TakeRelease();
  }
  bool IsShut() {
    std::lock_guard<std::mutex> lock(mu_);
    return shut_;
  }

 private:
  bool TakeRelease() {
    if (!shut_ || inflight_ != 0 || released_) return false;
    released_ = true;
    return true;
  }
  std::mutex mu_;
  int inflight_ = 0;
  bool shut_ = false;
  bool released_ = false;
};

#endif  // SERIALGATE_OPGATE_H_
