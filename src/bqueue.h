// A fixed-capacity queue that never blocks and takes no lock, so a signal
// handler may put into it.
#ifndef SERIALGATE_BQUEUE_H_
#define SERIALGATE_BQUEUE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

// Puts and takes claim a position by advancing tail_ or head_ with a compare-and-swap, then hand
// the cell over through its seq number. A seq equal to pos means the cell is free for the put at
// pos; pos + 1 means it holds the value for the take at pos. The release store of seq, made after
// the value is written or read, pairs with the acquire load on the other side, so the value itself
// needs no atomic access.
template <typename T, size_t N>
class BoundedQueue {
  static_assert(N >= 2 && (N & (N - 1)) == 0, "capacity must be a power of two");

 public:
  BoundedQueue() {
    for (size_t i = 0; i < N; i++) cells_[i].seq.store(i, std::memory_order_relaxed);
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // False, and the value dropped, when the queue is full.
  bool TryPut(T value) {
    size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[pos & (N - 1)];
      size_t seq = cell.seq.load(std::memory_order_acquire);
      intptr_t diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos);
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          cell.value = value;
          cell.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        // The take one lap back has not released this cell yet.
        return false;
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  // False when the queue is empty.
  bool TryTake(T* value) {
    size_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[pos & (N - 1)];
      size_t seq = cell.seq.load(std::memory_order_acquire);
      intptr_t diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos + 1);
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          *value = cell.value;
          // With N = 8, the take at 3 stores 11, the next put position that maps to this cell.
          cell.seq.store(pos + N, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

 private:
  struct Cell {
    std::atomic<size_t> seq;
    T value{};
  };
  Cell cells_[N];
  std::atomic<size_t> head_{0};
  std::atomic<size_t> tail_{0};
};

#endif  // SERIALGATE_BQUEUE_H_
