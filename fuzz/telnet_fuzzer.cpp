// libFuzzer target for the client's telnet stream. Besides "does not crash",
// it checks what the line-control mode relies on: the stream means the same
// however it is split across reads, a subnegotiation never holds more than
// its bound, each negotiation gets at most one short answer, and payload
// escaped for the wire decodes to itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "comport.h"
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
      }
    }
  }
  return out;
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
  return 0;
}
