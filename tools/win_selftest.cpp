// Checks the Windows port and socket code on real hardware, with the code
// the program itself runs. A driver that holds a call shows as FAIL, not as
// a hang: every check runs under a watchdog.
//
//   win_selftest COM3            a loopback plug on COM3 (TX-RX, DTR-DSR, RTS-CTS)
//   win_selftest COM3 COM4       a null-modem pair (com0com, or two adapters and a cable)
//   win_selftest COM3 COM4 -baud 9600
//   win_selftest -format-steps COM3
//
// One line a check: "PASS name", "FAIL name: why" or "SKIP name: why", then
// a count. Exit status 0 when nothing failed, 1 otherwise, 2 for a bad
// command line.
//
// -format-steps sets the line formats of a table one by one and prints
// "FORMAT asked -> line" after each, the line as the driver reads it back;
// then it waits for a byte from the remote end before the next. A test (or a
// person at a terminal on the remote end) compares the line's settings at each
// step. "DONE" ends it.
// winsock2.h must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gate_win32.h"
#include "net.h"
#include "serial.h"
#include "sys.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

struct Options {
  std::string portA;
  std::string portB;  // empty: a loopback plug on portA
  int64_t baud = 115200;
  bool formatSteps = false;
};
Options opt;

// What a check found wrong; empty when it passed. A check may also skip.
struct Outcome {
  std::string failure;
  std::string skipped;
};

// Ports a check has open, so that the watchdog can close them under a call
// the driver holds.
std::mutex openMutex;
std::vector<std::shared_ptr<SerialPort>> openPorts;

std::string Open(const std::string& name, Ms readTimeout, std::shared_ptr<SerialPort>* port) {
  SerialConfig c;
  c.name = name;
  c.baud = opt.baud;
  c.readTimeout = readTimeout;
  Err err = OpenSerial(c, port);
  if (err) return "opening " + name + ": " + err.text;
  std::lock_guard<std::mutex> lock(openMutex);
  openPorts.push_back(*port);
  return "";
}

void CloseAll() {
  std::lock_guard<std::mutex> lock(openMutex);
  for (auto& p : openPorts) p->Close();
  openPorts.clear();
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Pattern(size_t len, unsigned seed) {
  std::string s(len, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (size_t i = 0; i < len; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// Reads until want bytes have come, an error, or the time is up.
std::string ReadFor(SerialPort& port, size_t want, Ms limit, std::string* why) {
  std::string got;
  const auto end = Clock::now() + limit;
  char buf[4096];
  while (got.size() < want && Clock::now() < end) {
    size_t n = 0;
    Err err = port.Read(buf, sizeof buf, &n);
    got.append(buf, n);
    if (err) {
      *why = "read failed: " + err.text;
      break;
    }
  }
  return got;
}

// "9600 8N1 none", as the self-test prints a format.
std::string FormatText(const LineFormat& f) {
  static const char kParity[] = "NOEMS";
  static const char* const kStop[] = {"1", "2", "1.5"};
  static const char* const kFlow[] = {"none", "xonxoff", "rtscts"};
  return std::to_string(f.baud) + " " + std::to_string(f.dataBits) +
         kParity[static_cast<int>(f.parity)] + kStop[static_cast<int>(f.stopBits)] + " " +
         kFlow[static_cast<int>(f.flow)];
}

LineFormat Format(uint32_t baud, int dataBits = 8, Parity parity = Parity::kNone,
                  StopBits stop = StopBits::kOne, FlowControl flow = FlowControl::kNone) {
  LineFormat f;
  f.baud = baud;
  f.dataBits = dataBits;
  f.parity = parity;
  f.stopBits = stop;
  f.flow = flow;
  return f;
}

// The side that plays the device: the second port, or the same one.
struct Line {
  std::shared_ptr<SerialPort> mine, peer;
  std::string Open(Ms mineTimeout = Ms(3000)) {
    std::string e = ::Open(opt.portA, mineTimeout, &mine);
    if (!e.empty()) return e;
    if (opt.portB.empty()) {
      peer = mine;
      return "";
    }
    return ::Open(opt.portB, Ms(3000), &peer);
  }
  ~Line() {
    if (mine) mine->Close();
    if (peer) peer->Close();
  }
};

Outcome SerialIdleTimeout() {
  Line l;
  if (auto e = l.Open(Ms(1500)); !e.empty()) return {e, ""};
  char buf[64];
  size_t n = 99;
  auto start = Clock::now();
  Err err = l.mine->Read(buf, sizeof buf, &n);
  double s = Seconds(Clock::now() - start);
  if (err) return {"a silent line gave an error: " + err.text, ""};
  if (n != 0) return {"a silent line gave " + std::to_string(n) + " bytes", ""};
  if (s < 1.2 || s > 5) return {"the read time-out of 1.5 s took " + std::to_string(s) + " s", ""};
  return {};
}

Outcome CloseWakesRead() {
  Line l;
  if (auto e = l.Open(Ms(600000)); !e.empty()) return {e, ""};
  Err err;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buf[64];
    size_t n = 0;
    err = l.mine->Read(buf, sizeof buf, &n);
    done = true;
  });
  std::this_thread::sleep_for(Ms(300));
  auto start = Clock::now();
  l.mine->Close();
  while (!done && Clock::now() - start < Ms(3000)) std::this_thread::sleep_for(Ms(10));
  if (!done) {
    // The watchdog reports it; this thread cannot end before the read does.
    reader.join();
    return {"Close did not wake the read", ""};
  }
  reader.join();
  if (!err) return {"the woken read reported no error", ""};
  std::printf("  (woken read: %s, after %.2f s)\n", err.text.c_str(),
              Seconds(Clock::now() - start));
  return {};
}

Outcome LoneByte() {
  Line l;
  if (auto e = l.Open(); !e.empty()) return {e, ""};
  size_t n = 0;
  auto start = Clock::now();
  if (Err err = l.peer->Write("!", 1, &n)) return {"write: " + err.text, ""};
  char buf[4096];
  Err err = l.mine->Read(buf, sizeof buf, &n);
  double s = Seconds(Clock::now() - start);
  if (err) return {"read: " + err.text, ""};
  if (n != 1 || buf[0] != '!')
    return {"read " + std::to_string(n) + " bytes, not the one sent", ""};
  if (s > 1) return {"one byte took " + std::to_string(s) + " s to end a 4096-byte read", ""};
  return {};
}

Outcome Bursts() {
  Line l;
  if (auto e = l.Open(); !e.empty()) return {e, ""};
  for (size_t size : {1, 10, 255, 256, 257, 4097, 16384}) {
    const std::string data = Pattern(size, static_cast<unsigned>(size));
    Err werr;
    std::thread writer([&] {
      size_t n = 0;
      werr = l.peer->Write(data.data(), data.size(), &n);
    });
    // The line's own time at this rate, and a second more.
    Ms limit(static_cast<int64_t>(size * 10 * 1000 / (opt.baud > 0 ? opt.baud : 1)) + 1000);
    std::string why;
    std::string got = ReadFor(*l.mine, size, limit, &why);
    writer.join();
    if (werr) return {"burst of " + std::to_string(size) + ": write: " + werr.text, ""};
    if (got.size() != size) {
      return {"burst of " + std::to_string(size) + ": " + std::to_string(got.size()) +
                  " bytes arrived in " + std::to_string(limit.count()) + " ms " + why,
              ""};
    }
    if (got != data) return {"burst of " + std::to_string(size) + ": bytes differ", ""};
  }
  return {};
}

Outcome WriteSomeCounts() {
  Line l;
  if (auto e = l.Open(); !e.empty()) return {e, ""};
  const std::string data = Pattern(2000, 5);
  size_t sent = 0;
  std::string got, why;
  std::thread reader([&] { got = ReadFor(*l.mine, data.size(), Ms(5000), &why); });
  while (sent < data.size()) {
    size_t n = 0;
    auto start = Clock::now();
    Err err = l.peer->WriteSome(data.data() + sent, data.size() - sent, &n, Ms(200));
    double s = Seconds(Clock::now() - start);
    if (err) {
      reader.join();
      return {"WriteSome: " + err.text, ""};
    }
    if (n > 256) {
      reader.join();
      return {"WriteSome took " + std::to_string(n) + " bytes in one write; at most 256 expected",
              ""};
    }
    if (s > 1.5) {
      reader.join();
      return {"WriteSome with 200 ms to wait took " + std::to_string(s) + " s", ""};
    }
    sent += n;
  }
  reader.join();
  if (got != data)
    return {"the counted bytes are not what arrived (" + std::to_string(got.size()) + " of 2000)",
            ""};
  return {};
}

Outcome ModemLines() {
  if (opt.portB.empty()) return {"", "needs the second port of a pair"};
  Line l;
  if (auto e = l.Open(); !e.empty()) return {e, ""};
  // The peer's view: our DTR is its DSR (and DCD on most cables), our RTS
  // its CTS.
  l.peer->Close();
  l.peer.reset();
  const std::wstring path = WideFromUtf8(SerialDevicePath(opt.portB));
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return {"opening " + opt.portB + ": " + SystemMessage(GetLastError()), ""};
  // The peer's own lines down, so that only ours show on its inputs.
  EscapeCommFunction(h, CLRDTR);
  EscapeCommFunction(h, CLRRTS);
  DWORD status = 0;
  BOOL ok = GetCommModemStatus(h, &status);
  DWORD code = GetLastError();
  CloseHandle(h);
  if (!ok) return {"GetCommModemStatus on the peer: " + SystemMessage(code), ""};
  if ((status & MS_DSR_ON) == 0) return {"the peer sees DSR off: DTR is not raised", ""};
  if ((status & MS_CTS_ON) != 0) return {"the peer sees CTS on: RTS is raised", ""};
  return {};
}

Outcome ExclusiveOpen() {
  std::shared_ptr<SerialPort> first, second;
  if (auto e = Open(opt.portA, Ms(3000), &first); !e.empty()) return {e, ""};
  SerialConfig c;
  c.name = opt.portA;
  c.baud = opt.baud;
  Err err = OpenSerial(c, &second);
  first->Close();
  if (!err) {
    second->Close();
    return {"a second open of " + opt.portA + " succeeded while the first was open", ""};
  }
  std::printf("  (second open: %s)\n", err.text.c_str());
  return {};
}

// Bytes that reach a closed port and wait in its driver (or adapter) are
// not the next session's.
Outcome InputDiscardedAtOpen() {
  if (opt.portB.empty()) return {"", "needs the second port of a pair"};
  std::shared_ptr<SerialPort> peer, mine;
  if (auto e = Open(opt.portB, Ms(3000), &peer); !e.empty()) return {e, ""};
  size_t n = 0;
  if (Err err = peer->Write("stale", 5, &n)) return {"write: " + err.text, ""};
  std::this_thread::sleep_for(Ms(300));
  if (auto e = Open(opt.portA, Ms(800), &mine); !e.empty()) return {e, ""};
  char buf[64];
  Err err = mine->Read(buf, sizeof buf, &n);
  if (err) return {"read: " + err.text, ""};
  if (n != 0)
    return {std::to_string(n) + " bytes from before the open reached the new session", ""};
  if (Err werr = peer->Write("fresh", 5, &n)) return {"write: " + werr.text, ""};
  std::string why;
  std::string got = ReadFor(*mine, 5, Ms(2000), &why);
  if (got != "fresh")
    return {"after the open, \"" + got + "\" arrived instead of \"fresh\" " + why, ""};
  return {};
}

Outcome AfterClose() {
  std::shared_ptr<SerialPort> p;
  if (auto e = Open(opt.portA, Ms(3000), &p); !e.empty()) return {e, ""};
  if (p->Close()) return {"the first Close failed", ""};
  char buf[8];
  size_t n = 0;
  auto start = Clock::now();
  bool readFailed = static_cast<bool>(p->Read(buf, sizeof buf, &n));
  bool writeFailed = static_cast<bool>(p->Write("x", 1, &n));
  bool someFailed = static_cast<bool>(p->WriteSome("x", 1, &n, Ms(1000)));
  size_t queued = p->OutputQueued();
  LineFormat f;
  unsigned bits = 0;
  const Err controls[] = {p->SetFormat(Format(9600), &f),
                          p->GetFormat(&f),
                          p->SetModemLine(kLineDtr, true),
                          p->SetBreak(true),
                          p->Purge(true, true),
                          p->GetModemLines(&bits),
                          p->WaitModemChange(kModemInputs, &bits, Ms(1000)),
                          p->TakeLineEvents(&bits)};
  bool closeFailed = static_cast<bool>(p->Close());
  if (!readFailed || !writeFailed || !someFailed)
    return {"an operation after Close did not fail", ""};
  for (const Err& err : controls) {
    if (!err.Is(ErrKind::kClosed))
      return {"a line-control call after Close gave \"" + err.text + "\", not a closed port", ""};
  }
  if (!closeFailed) return {"a second Close reported success", ""};
  if (queued != 0) return {"OutputQueued after Close is not 0", ""};
  if (Seconds(Clock::now() - start) > 0.5)
    return {"operations after Close took more than 0.5 s", ""};
  return {};
}

Outcome CloseDoesNotWaitForTheLine() {
  // At 1200 baud, 4000 bytes are half a minute of line.
  const int64_t saved = opt.baud;
  opt.baud = 1200;
  std::shared_ptr<SerialPort> p;
  std::string e = Open(opt.portA, Ms(3000), &p);
  opt.baud = saved;
  if (!e.empty()) return {e, ""};
  const std::string data(4000, 'z');
  std::thread writer([&] {
    size_t n = 0;
    p->Write(data.data(), data.size(), &n);
  });
  std::this_thread::sleep_for(Ms(300));
  auto start = Clock::now();
  p->Close();
  writer.join();
  std::shared_ptr<SerialPort> again;
  e = Open(opt.portA, Ms(3000), &again);
  double s = Seconds(Clock::now() - start);
  if (again) again->Close();
  if (!e.empty()) return {"reopening after Close: " + e, ""};
  if (s > 2) return {"Close and reopen with output queued took " + std::to_string(s) + " s", ""};
  return {};
}

// What SetFormat reports is what the driver holds (GetFormat agrees); what
// every line takes (speeds, 2 stop bits, either flow control) is taken; a
// speed of 0 is refused. The rest (7E1, mark, space, 1.5 stop bits, 5 data
// bits) is printed: a UART takes all, other drivers refuse or substitute.
Outcome LineFormatReadBack() {
  Line l;
  if (auto e = l.Open(); !e.empty()) return {e, ""};
  const uint32_t baud = static_cast<uint32_t>(opt.baud);
  const struct {
    LineFormat want;
    bool everyLineTakes;
  } cases[] = {
      {Format(9600), true},
      {Format(19200, 8, Parity::kNone, StopBits::kTwo), true},
      {Format(baud, 8, Parity::kNone, StopBits::kOne, FlowControl::kXonXoff), true},
      {Format(baud, 8, Parity::kNone, StopBits::kOne, FlowControl::kHardware), true},
      {Format(baud), true},
      {Format(0), false},
      {Format(baud, 7, Parity::kEven), false},
      {Format(baud, 8, Parity::kOdd, StopBits::kTwo), false},
      {Format(baud, 8, Parity::kMark), false},
      {Format(baud, 8, Parity::kSpace), false},
      {Format(baud, 5, Parity::kNone, StopBits::kOneAndHalf), false},
      {Format(baud), true},
  };
  for (const auto& c : cases) {
    LineFormat before, now, again;
    if (Err err = l.mine->GetFormat(&before)) return {"GetFormat: " + err.text, ""};
    if (Err err = l.mine->SetFormat(c.want, &now))
      return {"SetFormat " + FormatText(c.want) + ": " + err.text, ""};
    if (Err err = l.mine->GetFormat(&again)) return {"GetFormat: " + err.text, ""};
    const std::string asked = FormatText(c.want);
    std::printf("  (%s: line has %s)\n", asked.c_str(), FormatText(now).c_str());
    if (again != now)
      return {asked + ": SetFormat said " + FormatText(now) + ", GetFormat " + FormatText(again),
              ""};
    if (c.want.baud == 0 && now.baud != before.baud) return {"a speed of 0 was not refused", ""};
    if (c.everyLineTakes && now != c.want) return {asked + " was not taken", ""};
  }
  return {};
}

// A boot loader's speed change: both ends change format mid-session and
// bytes pass intact before and after.
Outcome FormatChangeMidSession() {
  if (opt.portB.empty()) return {"", "needs the second port of a pair"};
  Line l;
  if (auto e = l.Open(); !e.empty()) return {e, ""};
  const LineFormat formats[] = {Format(static_cast<uint32_t>(opt.baud)),
                                Format(9600, 8, Parity::kNone, StopBits::kTwo), Format(38400)};
  for (const auto& f : formats) {
    LineFormat now;
    for (auto* port : {l.mine.get(), l.peer.get()}) {
      if (Err err = port->SetFormat(f, &now)) return {"SetFormat: " + err.text, ""};
      if (now != f) return {FormatText(f) + " was not taken: " + FormatText(now), ""};
    }
    const std::string data = Pattern(300, f.baud);
    size_t n = 0;
    if (Err err = l.peer->Write(data.data(), data.size(), &n)) return {"write: " + err.text, ""};
    std::string why;
    std::string got = ReadFor(*l.mine, data.size(), Ms(3000), &why);
    if (got != data)
      return {"at " + FormatText(f) + ", " + std::to_string(got.size()) +
                  " of 300 bytes arrived intact " + why,
              ""};
  }
  return {};
}

// The port whose inputs show this side's outputs: the pair's other end, or
// the same port through a loopback plug.
SerialPort& Remote(Line& l) { return opt.portB.empty() ? *l.mine : *l.peer; }

// Waits up to limit for the remote end's input line to be on (or off).
bool SeenAtRemote(SerialPort& remote, unsigned input, bool on, Ms limit, std::string* why) {
  unsigned lines = 0;
  if (Err err = remote.GetModemLines(&lines)) {
    *why = "GetModemLines: " + err.text;
    return false;
  }
  const auto end = Clock::now() + limit;
  while (((lines & input) != 0) != on && Clock::now() < end) {
    if (Err err = remote.WaitModemChange(input, &lines, Ms(50))) {
      *why = "WaitModemChange: " + err.text;
      return false;
    }
  }
  return ((lines & input) != 0) == on;
}

// DTR is the remote end's DSR (and, on most cables and com0com, its CD), RTS
// its CTS; each change shows there at once, and GetModemLines reports the
// outputs as set.
Outcome ModemLinesFollow() {
  Line l;
  if (auto e = l.Open(); !e.empty()) return {e, ""};
  const struct {
    ModemLine line;
    bool on;
    unsigned input;
    const char* what;
  } steps[] = {
      {kLineDtr, false, kLineDsr, "DTR down: DSR off"},
      {kLineDtr, true, kLineDsr, "DTR up: DSR on"},
      {kLineRts, true, kLineCts, "RTS up: CTS on"},
      {kLineRts, false, kLineCts, "RTS down: CTS off"},
  };
  for (const auto& s : steps) {
    if (Err err = l.mine->SetModemLine(s.line, s.on)) return {"SetModemLine: " + err.text, ""};
    std::string why;
    if (!SeenAtRemote(Remote(l), s.input, s.on, Ms(500), &why))
      return {std::string(s.what) + " not seen within 0.5 s " + why, ""};
    unsigned mine = 0;
    if (Err err = l.mine->GetModemLines(&mine)) return {"GetModemLines: " + err.text, ""};
    if (((mine & s.line) != 0) != s.on)
      return {std::string(s.what) + ": our output reads wrong", ""};
    if (s.line == kLineDtr) {
      unsigned remote = 0;
      Remote(l).GetModemLines(&remote);
      std::printf("  (%s; CD %s)\n", s.what, (remote & kLineCd) != 0 ? "on" : "off");
    }
  }
  return {};
}

// A modem wait and a read run on one port at once: a byte ends the read and
// not the wait; the remote end's CTS change ends the wait within tens of ms; a
// wait with no change ends at its limit.
Outcome ModemWaitBesideARead() {
  Line l;
  if (auto e = l.Open(); !e.empty()) return {e, ""};
  SerialPort& remote = Remote(l);
  if (Err err = l.mine->SetModemLine(kLineRts, false)) return {"SetModemLine: " + err.text, ""};
  unsigned lines = 0;
  if (Err err = remote.GetModemLines(&lines)) return {"GetModemLines: " + err.text, ""};
  auto start = Clock::now();
  if (Err err = remote.WaitModemChange(kLineCts, &lines, Ms(400))) return {err.text, ""};
  double quiet = Seconds(Clock::now() - start);
  if (quiet < 0.35 || quiet > 2) return {"a 0.4 s wait took " + std::to_string(quiet) + " s", ""};

  Err waitErr;
  Clock::time_point waitEnded;
  std::atomic<bool> waitDone{false};
  std::thread waiter([&] {
    waitErr = remote.WaitModemChange(kLineCts, &lines, Ms(5000));
    waitEnded = Clock::now();
    waitDone = true;
  });
  std::string why, got;
  std::thread reader([&] { got = ReadFor(*l.mine, 1, Ms(3000), &why); });
  std::this_thread::sleep_for(Ms(300));
  size_t n = 0;
  Err werr = l.peer->Write("r", 1, &n);
  reader.join();
  std::this_thread::sleep_for(Ms(100));
  const bool endedEarly = waitDone;
  const auto raised = Clock::now();
  Err serr = l.mine->SetModemLine(kLineRts, true);
  waiter.join();
  if (werr || serr) return {"write or SetModemLine: " + werr.text + serr.text, ""};
  if (got != "r") return {"the read beside the wait did not get its byte " + why, ""};
  if (endedEarly) return {"a received byte ended the modem wait", ""};
  if (waitErr) return {"the wait: " + waitErr.text, ""};
  if ((lines & kLineCts) == 0) return {"the wait ended without CTS on", ""};
  double late = Seconds(waitEnded - raised);
  std::printf("  (CTS change reported after %.0f ms)\n", late * 1000);
  if (late > 0.1) return {"the change was reported after " + std::to_string(late) + " s", ""};
  return {};
}

// Close ends a modem wait and a read on the same port at once.
Outcome CloseWakesModemWait() {
  Line l;
  if (auto e = l.Open(Ms(600000)); !e.empty()) return {e, ""};
  unsigned lines = 0;
  if (Err err = l.mine->GetModemLines(&lines)) return {"GetModemLines: " + err.text, ""};
  Err waitErr, readErr;
  std::thread waiter([&] { waitErr = l.mine->WaitModemChange(kModemInputs, &lines, Ms(60000)); });
  std::thread reader([&] {
    char buf[16];
    size_t n = 0;
    readErr = l.mine->Read(buf, sizeof buf, &n);
  });
  std::this_thread::sleep_for(Ms(300));
  auto start = Clock::now();
  l.mine->Close();
  waiter.join();  // the watchdog reports a wait that Close did not end
  reader.join();
  double s = Seconds(Clock::now() - start);
  if (!waitErr.Is(ErrKind::kClosed))
    return {"the woken wait reported \"" + waitErr.text + "\", not a closed port", ""};
  if (!readErr) return {"the woken read reported no error", ""};
  if (s > 1) return {"Close took " + std::to_string(s) + " s to end the wait and the read", ""};
  return {};
}

// A break the remote end sends is a line event here, even while a read is
// running (reads take the driver's error bits too).
Outcome BreakIsALineEvent() {
  Line l;
  if (auto e = l.Open(Ms(1500)); !e.empty()) return {e, ""};
  unsigned events = 0;
  if (Err err = l.mine->TakeLineEvents(&events)) return {"TakeLineEvents: " + err.text, ""};
  std::string why;
  std::thread reader([&] { ReadFor(*l.mine, 1, Ms(1500), &why); });
  std::this_thread::sleep_for(Ms(200));
  Err on = l.peer->SetBreak(true);
  std::this_thread::sleep_for(Ms(250));
  Err off = l.peer->SetBreak(false);
  reader.join();
  if (on || off) return {"SetBreak: " + on.text + off.text, ""};
  if (Err err = l.mine->TakeLineEvents(&events)) return {"TakeLineEvents: " + err.text, ""};
  if ((events & kEventBreak) == 0)
    return {"no break event (events " + std::to_string(events) + ")", ""};
  if (Err err = l.mine->TakeLineEvents(&events)) return {"TakeLineEvents: " + err.text, ""};
  if ((events & kEventBreak) != 0) return {"the break was reported twice", ""};
  return {};
}

// Purging input drops what waits in the driver and nothing after it;
// purging output leaves the port writing.
Outcome PurgeQueues() {
  if (opt.portB.empty()) return {"", "needs the second port of a pair"};
  Line l;
  if (auto e = l.Open(Ms(800)); !e.empty()) return {e, ""};
  size_t n = 0;
  if (Err err = l.peer->Write("stale", 5, &n)) return {"write: " + err.text, ""};
  std::this_thread::sleep_for(Ms(300));
  if (Err err = l.mine->Purge(true, false)) return {"Purge: " + err.text, ""};
  if (Err err = l.peer->Write("fresh", 5, &n)) return {"write: " + err.text, ""};
  std::string why;
  std::string got = ReadFor(*l.mine, 5, Ms(2000), &why);
  if (got != "fresh") return {"after the purge, \"" + got + "\" arrived, not \"fresh\" " + why, ""};
  if (Err err = l.mine->Purge(true, true)) return {"Purge: " + err.text, ""};
  if (Err err = l.mine->Write("after", 5, &n))
    return {"write after an output purge: " + err.text, ""};
  got = ReadFor(*l.peer, 5, Ms(2000), &why);
  if (got != "after") return {"after an output purge, \"" + got + "\" arrived " + why, ""};
  return {};
}

// Line control never waits for a read in progress, and leaves it working.
// A control the device lacks may say so (kUnsupported), nothing else.
Outcome ControlsBesideARead() {
  Line l;
  if (auto e = l.Open(); !e.empty()) return {e, ""};
  std::string why, got;
  std::thread reader([&] { got = ReadFor(*l.mine, 1, Ms(5000), &why); });
  std::this_thread::sleep_for(Ms(200));
  LineFormat now;
  unsigned bits = 0;
  const std::pair<const char*, std::function<Err()>> calls[] = {
      {"SetFormat",
       [&] { return l.mine->SetFormat(Format(static_cast<uint32_t>(opt.baud)), &now); }},
      {"GetFormat", [&] { return l.mine->GetFormat(&now); }},
      {"SetModemLine", [&] { return l.mine->SetModemLine(kLineDtr, true); }},
      {"SetBreak", [&] { return l.mine->SetBreak(false); }},
      {"Purge", [&] { return l.mine->Purge(false, true); }},
      {"GetModemLines", [&] { return l.mine->GetModemLines(&bits); }},
      {"WaitModemChange", [&] { return l.mine->WaitModemChange(kModemInputs, &bits, Ms(100)); }},
      {"TakeLineEvents", [&] { return l.mine->TakeLineEvents(&bits); }},
  };
  std::string failure;
  for (const auto& [name, call] : calls) {
    auto start = Clock::now();
    Err err = call();
    double s = Seconds(Clock::now() - start);
    if (err && !err.Is(ErrKind::kUnsupported))
      failure += std::string(name) + ": " + err.text + "; ";
    if (err) std::printf("  (%s: %s)\n", name, err.text.c_str());
    if (s > 0.5) failure += std::string(name) + " took " + std::to_string(s) + " s; ";
  }
  size_t n = 0;
  Err werr = l.peer->Write("k", 1, &n);
  reader.join();
  if (!failure.empty()) return {failure, ""};
  if (werr) return {"write: " + werr.text, ""};
  if (got != "k") return {"the read did not get its byte after the controls " + why, ""};
  return {};
}

// -format-steps: each format, then a byte from the remote end before the next.
int FormatSteps() {
  std::shared_ptr<SerialPort> port;
  if (auto e = Open(opt.portA, Ms(10000), &port); !e.empty()) {
    std::printf("FAIL %s\n", e.c_str());
    return 1;
  }
  const LineFormat steps[] = {
      Format(9600),
      Format(2400, 8, Parity::kNone, StopBits::kTwo, FlowControl::kXonXoff),
      Format(57600, 8, Parity::kNone, StopBits::kOne, FlowControl::kHardware),
      Format(19200, 7, Parity::kEven),
      Format(4800, 8, Parity::kOdd, StopBits::kOneAndHalf),
      Format(250000),
      Format(0),
      Format(115200),
  };
  for (const auto& f : steps) {
    LineFormat now;
    if (Err err = port->SetFormat(f, &now)) {
      std::printf("FAIL SetFormat %s: %s\n", FormatText(f).c_str(), err.text.c_str());
      return 1;
    }
    std::printf("FORMAT %s -> %s\n", FormatText(f).c_str(), FormatText(now).c_str());
    char go = 0;
    size_t n = 0;
    Err err = port->Read(&go, 1, &n);
    if (err || n == 0) {
      std::printf("FAIL no byte from the remote end: %s\n", err ? err.text.c_str() : "time-out");
      return 1;
    }
  }
  std::printf("DONE\n");
  port->Close();
  return 0;
}

// A plain Winsock client for the connection checks.
SOCKET Dial(uint16_t port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

struct Accepted {
  std::shared_ptr<Listener> listener;
  std::shared_ptr<Conn> conn;
  SOCKET client = INVALID_SOCKET;
  std::string Open() {
    if (Err err = ListenTcp(0, &listener)) return "listen: " + err.text;
    client = Dial(listener->Port());
    if (client == INVALID_SOCKET) return "connect: " + SystemMessage(WSAGetLastError());
    if (Err err = listener->Accept(&conn)) return "accept: " + err.text;
    return "";
  }
  ~Accepted() {
    if (client != INVALID_SOCKET) closesocket(client);
    if (conn) conn->Close();
    if (listener) listener->Close();
  }
};

Outcome TcpReadDeadline() {
  Accepted a;
  if (auto e = a.Open(); !e.empty()) return {e, ""};
  a.conn->SetReadDeadline(Clock::now() + Ms(500));
  char buf[16];
  size_t n = 0;
  auto start = Clock::now();
  Err err = a.conn->Read(buf, sizeof buf, &n);
  double s = Seconds(Clock::now() - start);
  if (!err.Is(ErrKind::kTimeout))
    return {"a read past its deadline gave: " + (err ? err.text : "bytes"), ""};
  if (s < 0.4 || s > 3) return {"a 0.5 s deadline took " + std::to_string(s) + " s", ""};
  a.conn->SetReadDeadline(Clock::time_point{});
  send(a.client, "ok", 2, 0);
  err = a.conn->Read(buf, sizeof buf, &n);
  if (err || n != 2) return {"the connection was not usable after the deadline", ""};
  return {};
}

Outcome ResetText() {
  Accepted a;
  if (auto e = a.Open(); !e.empty()) return {e, ""};
  linger lg{1, 0};
  setsockopt(a.client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
  closesocket(a.client);
  a.client = INVALID_SOCKET;
  char buf[16];
  size_t n = 0;
  Err err = a.conn->Read(buf, sizeof buf, &n);
  if (!err) return {"a reset connection gave bytes", ""};
  std::printf("  (reset: %s)\n", err.text.c_str());
  if (err.text.find(": wsarecv: ") == std::string::npos)
    return {"a reset reads as \"" + err.text + "\"", ""};
  return {};
}

Outcome PeerLeftSeen(bool reset) {
  Accepted a;
  if (auto e = a.Open(); !e.empty()) return {e, ""};
  send(a.client, "unread", 6, 0);
  if (reset) {
    linger lg{1, 0};
    setsockopt(a.client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
    closesocket(a.client);
    a.client = INVALID_SOCKET;
  } else {
    shutdown(a.client, SD_SEND);
  }
  const auto end = Clock::now() + Ms(2000);
  while (!a.conn->PeerLeft() && Clock::now() < end) std::this_thread::sleep_for(Ms(20));
  if (!a.conn->PeerLeft())
    return {std::string("a peer that ") + (reset ? "reset" : "ended its stream") +
                " with 6 bytes unread is not seen as gone",
            ""};
  if (!reset && a.conn->Unread() != 6)
    return {"Unread() is " + std::to_string(a.conn->Unread()) + ", not 6", ""};
  return {};
}

Outcome SecondListenerRefused() {
  std::shared_ptr<Listener> first, second;
  if (Err err = ListenTcp(0, &first)) return {"listen: " + err.text, ""};
  Err err = ListenTcp(first->Port(), &second);
  first->Close();
  if (!err) {
    second->Close();
    return {"a second listener on the same port was allowed", ""};
  }
  std::printf("  (%s)\n", err.text.c_str());
  return {};
}

struct Check {
  const char* name;
  std::function<Outcome()> run;
  int limitSeconds;
};

bool ParseArgs(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); i++) {
    if (args[i] == "-baud" && i + 1 < args.size()) {
      opt.baud = std::strtoll(args[++i].c_str(), nullptr, 10);
    } else if (args[i] == "-format-steps") {
      opt.formatSteps = true;
    } else if (args[i].empty() || args[i][0] == '-') {
      return false;
    } else if (opt.portA.empty()) {
      opt.portA = args[i];
    } else if (opt.portB.empty()) {
      opt.portB = args[i];
    } else {
      return false;
    }
  }
  return !opt.portA.empty() && opt.baud > 0 && (!opt.formatSteps || opt.portB.empty());
}

}  // namespace

int main(int argc, char** argv) {
  if (!ParseArgs(ProgramArgs(argc, argv))) {
    std::fprintf(stderr,
                 "usage: win_selftest PORT [PEER] [-baud N]\n"
                 "       win_selftest -format-steps PORT\n"
                 "  PORT alone: a loopback plug on PORT; with PEER: a null-modem pair\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (opt.formatSteps) return FormatSteps();
  NetInit();
  const std::vector<Check> checks = {
      {"serial-idle-timeout", SerialIdleTimeout, 10},
      {"close-wakes-read", CloseWakesRead, 10},
      {"lone-byte-ends-large-read", LoneByte, 10},
      {"bursts-intact", Bursts, 30},
      {"write-some-counts", WriteSomeCounts, 15},
      {"dtr-up-rts-down", ModemLines, 10},
      {"exclusive-open", ExclusiveOpen, 10},
      {"input-discarded-at-open", InputDiscardedAtOpen, 10},
      {"operations-after-close", AfterClose, 10},
      {"close-does-not-wait-for-the-line", CloseDoesNotWaitForTheLine, 10},
      {"line-format-read-back", LineFormatReadBack, 15},
      {"format-change-mid-session", FormatChangeMidSession, 15},
      {"modem-lines-follow", ModemLinesFollow, 10},
      {"modem-wait-beside-a-read", ModemWaitBesideARead, 15},
      {"close-wakes-modem-wait", CloseWakesModemWait, 10},
      {"break-is-a-line-event", BreakIsALineEvent, 10},
      {"purge-queues", PurgeQueues, 10},
      {"controls-beside-a-read", ControlsBesideARead, 15},
      {"tcp-read-deadline", TcpReadDeadline, 10},
      {"reset-text", ResetText, 10},
      {"peer-left-after-reset", [] { return PeerLeftSeen(true); }, 10},
      {"peer-left-after-end-of-stream", [] { return PeerLeftSeen(false); }, 10},
      {"second-listener-refused", SecondListenerRefused, 10},
  };
  int passed = 0, failed = 0, skipped = 0;
  for (size_t i = 0; i < checks.size(); i++) {
    const Check& c = checks[i];
    auto result = std::make_shared<Outcome>();
    auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto finished = std::make_shared<bool>(false);
    std::thread([c, result, state, finished] {
      Outcome o = c.run();
      std::lock_guard<std::mutex> lock(state->first);
      *result = o;
      *finished = true;
      state->second.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(state->first);
    bool done = state->second.wait_for(lock, std::chrono::seconds(c.limitSeconds),
                                       [&] { return *finished; });
    if (!done) {
      lock.unlock();
      std::printf("FAIL %s: no answer within %d s (a call is held by the driver)\n", c.name,
                  c.limitSeconds);
      failed++;
      // Closing the ports may let the held call go; if not, nothing after
      // it can be trusted to run.
      CloseAll();
      lock.lock();
      if (!state->second.wait_for(lock, std::chrono::seconds(3), [&] { return *finished; })) {
        for (size_t k = i + 1; k < checks.size(); k++) {
          std::printf("FAIL %s: not run, the port is still held by the check before\n",
                      checks[k].name);
          failed++;
        }
        std::printf("%d passed, %d failed, %d skipped\n", passed, failed, skipped);
        std::fflush(stdout);
        std::_Exit(1);
      }
      continue;
    }
    lock.unlock();
    CloseAll();
    if (!result->skipped.empty()) {
      std::printf("SKIP %s: %s\n", c.name, result->skipped.c_str());
      skipped++;
    } else if (!result->failure.empty()) {
      std::printf("FAIL %s: %s\n", c.name, result->failure.c_str());
      failed++;
    } else {
      std::printf("PASS %s\n", c.name);
      passed++;
    }
  }
  std::printf("%d passed, %d failed, %d skipped\n", passed, failed, skipped);
  return failed == 0 ? 0 : 1;
}
