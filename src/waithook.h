// Something an operation does just before it starts to wait. The relay
// holds back log lines while bytes stream, and writes them out here, so a
// line never waits on the other side being slow.
#ifndef SERIALGATE_WAITHOOK_H_
#define SERIALGATE_WAITHOOK_H_

struct BeforeWait {
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;

  void operator()() const {
    if (fn != nullptr) fn(arg);
  }
};

#endif  // SERIALGATE_WAITHOOK_H_
