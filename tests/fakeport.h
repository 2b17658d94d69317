// A serial device in the test's hands: what it sends, its modem lines and
// line events, a failure, a write that stalls, and a record of the line
// control the relay did. It keeps SerialPort's contract (Close wakes every
// wait, later operations fail as closed, beforeWait runs before a read
// waits), so the relay cannot tell it from a port.
#ifndef SERIALGATE_TESTS_FAKEPORT_H_
#define SERIALGATE_TESTS_FAKEPORT_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "serial.h"

class FakePort : public SerialPort {
 public:
  FakePort() = default;

  // The device sends these bytes; a read takes at most readChunk of them.
  void Feed(const std::string& bytes);
  void SetReadChunk(size_t n);
  // With nothing to read, a read waits without running its beforeWait, as
  // if the next bytes were about to arrive: until ReleaseReads.
  void HoldReads();
  void ReleaseReads();
  // Reads done so far.
  size_t Reads();
  // The input lines (ModemLine bits) as they stand now.
  void SetInputs(unsigned lines);
  // Line events the next TakeLineEvents reports.
  void AddEvents(unsigned events);
  // The device went away: every operation fails with the text from now on.
  void Fail(const std::string& text, ErrKind kind = ErrKind::kOther);
  // A device without modem lines (a pseudo-terminal): asking for them or
  // setting them is ErrKind::kUnsupported, until the device fails.
  void RemoveModemLines();
  // While on, a write takes nothing (flow control holds the line).
  void StallWrites(bool on);

  // What the relay wrote to the device, and each SetBreak it made.
  std::string Written();
  std::vector<bool> Breaks();
  // Each change of the output lines, as one entry per call: which lines
  // (kLineDtr, kLineRts) and their new states, and how many bytes had been
  // written to the device before it.
  struct OutputChange {
    unsigned which, on;
    size_t writtenBefore;
  };
  std::vector<OutputChange> OutputChanges();
  // Each SetBreak with when it came and how many bytes had been written to
  // the device before it.
  struct BreakChange {
    bool on;
    size_t writtenBefore;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<BreakChange> BreakChanges();
  bool Closed();

  Err Read(char* buf, size_t len, size_t* n, BeforeWait beforeWait) override;
  Err Write(const char* buf, size_t len, size_t* n) override;
  Err WriteSome(const char* buf, size_t len, size_t* n, std::chrono::milliseconds maxWait) override;
  size_t OutputQueued() override { return 0; }
  size_t DiscardOutput() override { return 0; }
  Err Close() override;
  Err SetFormat(const LineFormat& want, LineFormat* now) override;
  Err GetFormat(LineFormat* now) override;
  Err SetModemLine(ModemLine line, bool on) override;
  Err SetModemLines(unsigned which, unsigned on) override;
  Err SetBreak(bool on) override;
  Err Purge(bool input, bool output) override;
  Err GetModemLines(unsigned* lines) override;
  Err WaitModemChange(unsigned mask, unsigned* lines, std::chrono::milliseconds maxWait) override;
  Err TakeLineEvents(unsigned* events) override;

 private:
  // The error every operation fails with now, if any; under mutex_.
  Err Broken() const;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string in_, out_;
  size_t readChunk_ = 65536;
  size_t reads_ = 0;
  bool hold_ = false;
  unsigned lines_ = kOpenOutputs;  // as a port opens
  unsigned events_ = 0;
  std::string fail_;
  ErrKind failKind_ = ErrKind::kOther;
  bool stall_ = false;
  bool noModem_ = false;
  bool closed_ = false;
  std::vector<bool> breaks_;
  std::vector<BreakChange> breakChanges_;
  std::vector<OutputChange> outputs_;
  LineFormat format_;
};

#endif  // SERIALGATE_TESTS_FAKEPORT_H_
