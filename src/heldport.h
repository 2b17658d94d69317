// A port that outlives its device (-hold): when the device goes away (a
// board's power cycle, a USB adapter unplugged, a cable pulled), the session
// keeps its port. The device reader opens the device again by its name,
// looked up anew each time (a /dev/serial/by-id link may point elsewhere),
// and sets the line as the session had it. Meanwhile what clients write is
// dropped and counted, line control is answered from the line as last set,
// and the modem inputs read down.
#ifndef SERIALGATE_HELDPORT_H_
#define SERIALGATE_HELDPORT_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "serial.h"

class HeldPort : public SerialPort {
 public:
  // Opens the device anew into the line and outputs last set; the error
  // says why not.
  using Opener =
      std::function<Err(const LineFormat& format, unsigned outputs, std::shared_ptr<SerialPort>*)>;
  // The wait between tries at first, and at most: a device that returns is
  // back in service well within a second, and one that does not costs a
  // few opens a second.
  static constexpr std::chrono::milliseconds kFirstRetry{50};
  static constexpr std::chrono::milliseconds kLastRetry{500};

  // device: the open device; name: what the log calls it; hold: how long a
  // device that went away is waited for.
  HeldPort(std::shared_ptr<SerialPort> device, std::string name, std::chrono::nanoseconds hold,
           Opener open);

  // Reads the device; while it is away, tries to open it again (running
  // beforeWait first) until it is back, the hold runs out (an error of kind
  // kGone that says so) or Close is called.
  Err Read(char* buf, size_t len, size_t* n, BeforeWait beforeWait) override;
  // While the device is away, nothing is written: the bytes are counted as
  // dropped and the error's kind is kAway (*n = 0).
  Err Write(const char* buf, size_t len, size_t* n) override;
  Err WriteSome(const char* buf, size_t len, size_t* n, std::chrono::milliseconds maxWait) override;
  size_t OutputQueued() override;
  size_t DiscardOutput() override;
  Err Close() override;
  // Line control reaches the device while it is there and is remembered,
  // to be set again when it is back; while it is away each call succeeds
  // against what is remembered. The modem inputs read down while away; a
  // device without modem lines reads CD and DSR up while it is there, so a
  // client can tell the two apart.
  Err SetFormat(const LineFormat& want, LineFormat* now) override;
  Err GetFormat(LineFormat* now) override;
  Err SetModemLine(ModemLine line, bool on) override;
  Err SetModemLines(unsigned which, unsigned on) override;
  Err SetBreak(bool on) override;
  Err Purge(bool input, bool output) override;
  Err GetModemLines(unsigned* lines) override;
  Err WaitModemChange(unsigned mask, unsigned* lines, std::chrono::milliseconds maxWait) override;
  Err TakeLineEvents(unsigned* events) override;

  // Whether the device is away now.
  bool Away();

 private:
  std::shared_ptr<SerialPort> Device();
  // After a call on device failed with err: true when the device is away
  // (it went away with this call, or was already taken out).
  bool Gone(const std::shared_ptr<SerialPort>& device, const Err& err);
  // The device reader's tries to open the device again.
  Err Reopen(BeforeWait beforeWait);
  void LogDroppedLocked();

  const std::string name_;
  const std::chrono::nanoseconds hold_;
  const Opener open_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<SerialPort> device_;  // null while away
  // The device that went away, closed: what a read reports once this port
  // is closed.
  std::shared_ptr<SerialPort> last_;
  bool closed_ = false;
  // The line as last set.
  LineFormat format_;
  unsigned outputs_ = kOpenOutputs;
  std::chrono::steady_clock::time_point awaySince_;
  std::string cause_;  // why the device went away
  uint64_t dropped_ = 0;
};

#endif  // SERIALGATE_HELDPORT_H_
