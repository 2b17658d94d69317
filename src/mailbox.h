// A count of pending requests with room for a few: putting never waits and
// takes no lock, so a signal handler may put, and a request that finds it
// full is dropped. Only whether a request is there matters, never a value.
#ifndef SERIALGATE_MAILBOX_H_
#define SERIALGATE_MAILBOX_H_

#include <atomic>

template <int Room>
class Mailbox {
  static_assert(std::atomic<int>::is_always_lock_free, "a signal handler puts into it");

 public:
  // False, and the request dropped, when the box is full.
  bool TryPut() {
    int n = count_.load();
    while (n < Room) {
      if (count_.compare_exchange_weak(n, n + 1)) return true;
    }
    return false;
  }
  // False when the box is empty.
  bool TryTake() {
    int n = count_.load();
    while (n > 0) {
      if (count_.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
  }

 private:
  std::atomic<int> count_{0};
};

#endif  // SERIALGATE_MAILBOX_H_
