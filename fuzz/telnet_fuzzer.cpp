// libFuzzer target for the client's telnet stream. Besides "does not crash",
// it checks what the line-control mode relies on: the stream means the same
// however it is split across reads, a subnegotiation never holds more than
// its bound, each negotiation gets at most one short answer, and payload
// escaped for the wire decodes to itself. Applied to a pseudo-terminal (a
// device with no modem lines, which refuses much), each well-formed request
// gets exactly one answer, carrying the value the line has, and anything
// else none; the modem state goes out once, when the option is agreed, and
// a break leaves the line as it found it.
#include <pty.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "comport.h"
#include "linecontrol.h"
#include "logger.h"
#include "serial.h"
#include "telnet.h"

namespace {

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
  }
}

// The stream's meaning: payload joined, each command marked off.
std::string Meaning(const char* in, size_t n, size_t cutEvery) {
  TelnetDecoder decoder;
  TelnetOptions options;
  std::string out;
  size_t at = 0;
  while (at < n) {
    const size_t end = cutEvery == 0 ? n : std::min(n, at + cutEvery);
    while (at < end) {
      TelnetEvent ev;
      const size_t used = decoder.Next(in + at, end - at, &ev);
      Require(used > 0 && used <= end - at, "progress within the input");
      at += used;
      switch (ev.kind) {
        case TelnetEvent::Kind::kNone:
          break;
        case TelnetEvent::Kind::kData:
          Require(ev.len > 0, "no empty payload");
          out.append(ev.data, ev.len);
          break;
        case TelnetEvent::Kind::kOption: {
          std::string answer;
          options.Receive(ev.verb, ev.option, &answer);
          Require(answer.size() == 0 || answer.size() == 3, "one answer at most");
          out += "\n<opt>";
          out += static_cast<char>(ev.verb);
          out += static_cast<char>(ev.option);
          break;
        }
        case TelnetEvent::Kind::kSubneg: {
          Require(ev.len <= telnet::kMaxSubneg, "subnegotiation bounded");
          ComCommand cmd;
          ParseComCommand(ev.data, ev.len, &cmd);
          out += "\n<sb>";
          out += static_cast<char>(ev.option);
          out.append(ev.data, ev.len);
          break;
        }
        case TelnetEvent::Kind::kBreak:
          out += "\n<brk>";
          break;
      }
    }
  }
  return out;
}

// The server's messages in out: (code, value bytes) with 0xFF undoubled.
struct Message {
  unsigned char code;
  std::string value;
};
std::vector<Message> Messages(const std::string& out) {
  std::vector<Message> all;
  TelnetDecoder decoder;
  size_t at = 0;
  while (at < out.size()) {
    TelnetEvent ev;
    at += decoder.Next(out.data() + at, out.size() - at, &ev);
    Require(ev.kind != TelnetEvent::Kind::kData && ev.kind != TelnetEvent::Kind::kOption,
            "answers are subnegotiations only");
    if (ev.kind != TelnetEvent::Kind::kSubneg) continue;
    Require(ev.option == telnet::kComPort && ev.len >= 1, "a com-port message");
    all.push_back({static_cast<unsigned char>(ev.data[0]), std::string(ev.data + 1, ev.len - 1)});
  }
  return all;
}

// A request the server must answer: anything else (a client's own
// signature, SUSPEND and RESUME, values the option does not define) gets no
// answer.
bool IsRequest(const ComCommand& c) {
  using namespace comport;
  switch (c.code) {
    case kSignature:
      return c.textLen == 0;
    case kSetControl:
      return c.value <= kFlowDsr;
    case kPurgeData:
      return c.value >= kPurgeReceive && c.value <= kPurgeBoth;
    case kFlowControlSuspend:
    case kFlowControlResume:
      return false;
    default:
      return true;
  }
}

uint32_t ValueOf(const std::string& v) {
  uint32_t x = 0;
  for (char c : v) x = x << 8 | static_cast<unsigned char>(c);
  return x;
}

void DropLines(const char*, size_t) {}

// A pseudo-terminal kept open for the whole run: its master end stays open,
// so the device never hangs up.
struct Device {
  int master = -1;
  std::string path;
  Device() {
    SetLogWriter(DropLines);
    int slave = -1;
    char name[256];
    Require(openpty(&master, &slave, name, nullptr, nullptr) == 0, "a pseudo-terminal");
    close(slave);
    path = name;
  }
};

// The stream applied as the relay applies it, with the answers checked.
void Applied(const char* in, size_t n) {
  static Device device;
  SerialConfig config;
  config.name = device.path;
  std::shared_ptr<SerialPort> port;
  Require(!OpenSerial(config, &port), "the device opens");
  ComSession com;
  std::string opening;
  com.options.Start(&opening);
  size_t announced = 0;
  bool agreed = false;  // at any time: a client may withdraw it later
  size_t at = 0;
  while (at < n) {
    TelnetEvent ev;
    at += NextClientEvent(com, in + at, n - at, &ev);
    std::string out;
    if (ev.kind == TelnetEvent::Kind::kOption) {
      std::string answer;
      com.options.Receive(ev.verb, ev.option, &answer);
      agreed = agreed || com.options.ComPortAgreed();
      Require(!AnnounceModemState(com, *port, &out), "the state goes out");
      for (const Message& m : Messages(out)) {
        Require(m.code == comport::kNotifyModemState + comport::kServerOffset, "only the state");
        announced++;
      }
      continue;
    }
    if (ev.kind == TelnetEvent::Kind::kBreak) {
      // A break of no length: the line goes back to what it was.
      const bool breakOn = com.breakOn;
      Require(!SendTelnetBreak(com, *port, std::chrono::milliseconds(0)), "the break is sent");
      Require(com.breakOn == breakOn, "a break ends as it began");
      continue;
    }
    ComCommand cmd;
    if (ev.kind != TelnetEvent::Kind::kSubneg || ev.option != telnet::kComPort ||
        !ParseComCommand(ev.data, ev.len, &cmd))
      continue;
    if (Err err = ApplyComCommand(com, *port, cmd, &out)) {
      // Which command and what the device said, so that a rare failure can
      // be told apart from a fault of the relay's.
      std::fprintf(stderr, "command %u value %u: %s\n", static_cast<unsigned>(cmd.code),
                   static_cast<unsigned>(cmd.value), err.text.c_str());
      Require(false, "a command on a working device succeeds");
    }
    const std::vector<Message> answers = Messages(out);
    Require(answers.size() == (IsRequest(cmd) ? 1u : 0u), "one answer per request, none else");
    if (answers.empty()) continue;
    Require(answers[0].code == cmd.code + comport::kServerOffset, "the answer's code");
    LineFormat line;
    Require(!port->GetFormat(&line), "the line reads back");
    const uint32_t v = ValueOf(answers[0].value);
    switch (cmd.code) {
      case comport::kSetBaudRate:
        Require(answers[0].value.size() == 4 && v == line.baud, "the baud the line has");
        break;
      case comport::kSetDataSize:
        Require(v == static_cast<uint32_t>(line.dataBits), "the data size the line has");
        break;
      case comport::kSetControl:
        // DTR and RTS on a device without modem lines: as last asked.
        if (cmd.value >= comport::kDtrOn && cmd.value <= comport::kDtrOff)
          Require(v == cmd.value, "DTR as asked");
        if (cmd.value >= comport::kRtsOn && cmd.value <= comport::kRtsOff)
          Require(v == cmd.value, "RTS as asked");
        break;
      default:
        break;
    }
  }
  Require(announced == (agreed ? 1u : 0u), "the state once, when agreed");
  port->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cutEvery = data[0] % 17;
  const char* in = reinterpret_cast<const char*>(data + 1);
  const size_t n = size - 1;
  Require(Meaning(in, n, 0) == Meaning(in, n, cutEvery == 0 ? 1 : cutEvery),
          "the same however it is split");

  std::string escaped(2 * n, '\0');
  escaped.resize(TelnetEscape(in, n, &escaped[0]));
  TelnetDecoder decoder;
  std::string back;
  size_t at = 0;
  while (at < escaped.size()) {
    TelnetEvent ev;
    at += decoder.Next(escaped.data() + at, escaped.size() - at, &ev);
    Require(ev.kind == TelnetEvent::Kind::kNone || ev.kind == TelnetEvent::Kind::kData,
            "escaped payload holds no command");
    if (ev.kind == TelnetEvent::Kind::kData) back.append(ev.data, ev.len);
  }
  Require(back == std::string(in, n), "escaped payload decodes to itself");
  Applied(in, n);
  return 0;
}
