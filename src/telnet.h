// Telnet framing for the line-control mode: the client's stream split into
// payload for the device and the commands between it, the device's bytes
// escaped for the client, and option negotiation from the server's side.
// No I/O here; the relay feeds it what it reads.
#ifndef SERIALGATE_TELNET_H_
#define SERIALGATE_TELNET_H_

#include <cstddef>
#include <string>

namespace telnet {
constexpr unsigned char kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250,
                        kBrk = 243, kSe = 240;
constexpr unsigned char kBinary = 0, kEcho = 1, kSuppressGoAhead = 3, kComPort = 44;
// Longer subnegotiations are dropped whole: none that this program
// understands comes near it, and the bound keeps a client that never ends
// one from growing the session's memory.
constexpr size_t kMaxSubneg = 256;
}  // namespace telnet

struct TelnetEvent {
  // kBreak: the client's BRK, a break on the line (a telnet client's "send
  // brk", the magic SysRq key of a Linux console).
  enum class Kind { kNone, kData, kOption, kSubneg, kBreak };
  Kind kind = Kind::kNone;
  // kData: payload for the device. kSubneg: the bytes after the option byte,
  // a doubled 0xFF already made one.
  const char* data = nullptr;
  size_t len = 0;
  // kOption: telnet::kWill, kWont, kDo or kDont.
  unsigned char verb = 0;
  // kOption and kSubneg.
  unsigned char option = 0;
};

// Its state carries across calls, so a command or a doubled 0xFF split
// anywhere between two reads means what it means in one. A command the
// decoder does not know, an SE with no SB before it and an overlong
// subnegotiation are dropped; no byte of a command is ever payload. A BRK
// that cuts a subnegotiation short is dropped with it: a stream that lost
// its SE is no ground for a break, which halts or resets many devices.
class TelnetDecoder {
 public:
  // Consumes in[0, n) up to and including the first event it completes,
  // which it stores in *ev, and returns the count consumed; kNone when the
  // bytes consumed completed none. kData points into in (a doubled 0xFF is a
  // kData of one byte); kSubneg's data stays valid until the next call.
  size_t Next(const char* in, size_t n, TelnetEvent* ev);
  // Commands met so far other than option negotiation: subnegotiations,
  // BRK, NOP and its kin, and bytes after an IAC that are no command at all.
  size_t OtherCommands() const { return otherCommands_; }

 private:
  enum class State { kData, kIac, kVerb, kSbOption, kSb, kSbIac };
  void Keep(const char* p, size_t n);

  State state_ = State::kData;
  unsigned char verb_ = 0;
  unsigned char sbOption_ = 0;
  bool sbTooLong_ = false;
  size_t sbLen_ = 0;
  size_t otherCommands_ = 0;
  char sb_[telnet::kMaxSubneg];
};

// Copies in[0, n) to out with every 0xFF doubled; out must hold 2 * n bytes.
// Returns the length written.
size_t TelnetEscape(const char* in, size_t n, char* out);

// The server's side of option negotiation, after RFC 1143: a request is
// answered only when it changes an option's state, so two peers can never
// send each other answers for ever. BINARY, SUPPRESS-GO-AHEAD and
// COM-PORT-OPTION are taken either way; every other option is refused.
class TelnetOptions {
 public:
  // What the server opens with: it will send and take binary, will suppress
  // go-ahead, and asks the client to send com-port commands.
  void Start(std::string* out);
  // A client's WILL, WONT, DO or DONT for option; appends the answer, if
  // one is due, to *out.
  void Receive(unsigned char verb, unsigned char option, std::string* out);
  // Whether the option is on for the server's side (us) and the client's.
  bool Ours(unsigned char option) const { return ours_[option] == State::kYes; }
  bool Theirs(unsigned char option) const { return theirs_[option] == State::kYes; }
  // The client speaks com-port commands, one way or the other.
  bool ComPortAgreed() const { return Ours(telnet::kComPort) || Theirs(telnet::kComPort); }
  // The client has sent a negotiation of any kind.
  bool Heard() const { return heard_; }

 private:
  enum class State : unsigned char { kNo, kYes, kWantYes, kWantNo };
  static void Ask(State* s, unsigned char verb, unsigned char option, std::string* out);
  static void Agree(State* s, bool yes, unsigned char accept, unsigned char refuse,
                    unsigned char option, std::string* out);

  State ours_[256] = {};
  State theirs_[256] = {};
  bool heard_ = false;
};

#endif  // SERIALGATE_TELNET_H_
