// Driving Windows programs under Wine from a test without ever hanging it:
// every wait has a limit (Proc, from testutil.h, bounds its own).
#ifndef SERIALGATE_TESTS_WINE_WINEPROC_H_
#define SERIALGATE_TESTS_WINE_WINEPROC_H_

#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

// Writes all of data unless the peer stops taking it for the whole limit.
bool WriteWithin(int fd, const void* data, size_t len, Ms limit);

// Sends up from the client and down from the device at the same time; the
// readers start after readDelay (slow readers). Every side is bounded.
DuplexResult DuplexWithin(int client, int device, const std::string& up, const std::string& down,
                          Ms readDelay, Ms limit);

// Two pseudo-terminals joined like a null-modem cable: what one side's
// program writes, the other side's reads. Each slave can be a COM port.
class PtyPair {
 public:
  bool Open();
  ~PtyPair();
  Pty a, b;

 private:
  std::atomic<bool> stop_{false};
  std::thread pump_;
};

// The Unix process id of a running Windows program that Wine started (a
// program's child among them), found by its command line: the first word
// ends with name and the rest are exactly args. -1 when there is none.
pid_t FindWineProcess(const std::string& name, const std::vector<std::string>& args);

// Whether a process with this id is still there (a zombie counts as gone).
bool Running(pid_t pid);

// A device that streams without pause: blocks of a pattern go to fd as
// fast as it takes them, until the object is destroyed.
class DeviceStream {
 public:
  explicit DeviceStream(int fd);
  ~DeviceStream();
  size_t sent() const { return sent_.load(); }

 private:
  int fd_;
  int flags_;
  std::atomic<bool> going_{true};
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

#endif  // SERIALGATE_TESTS_WINE_WINEPROC_H_
