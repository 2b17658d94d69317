/*
 * Turns a telnet byte stream into events, doubles 0xFF bytes in the other direction, and tracks
 * which options each side has on. The decoder is a state machine that hands back at most one event
 * per call, so its caller calls again with the bytes after the returned count until the input is
 * used up. An option event carries the verb and option that TelnetOptions::Receive takes, and the
 * bytes of any answer are appended to a string for the caller to send. Decoder and negotiator
 * share no state.
 */
#include "telnet.h"

#include <cstring>

namespace {

const char* FindIac(const char* p, size_t n) {
  return static_cast<const char*>(std::memchr(p, telnet::kIac, n));
}

// Consulted only for options that are off and that the peer asks to switch on; a yes to our own
// request is taken without it.
bool Accepted(unsigned char option) {
  return option == telnet::kBinary || option == telnet::kSuppressGoAhead ||
         option == telnet::kComPort;
}

void AppendCommand(unsigned char verb, unsigned char option, std::string* out) {
  const char bytes[] = {static_cast<char>(telnet::kIac), static_cast<char>(verb),
                        static_cast<char>(option)};
  out->append(bytes, sizeof bytes);
}

}  // namespace

void TelnetDecoder::Keep(const char* p, size_t n) {
  if (sbTooLong_) return;
  // sbLen_ never exceeds kMaxSubneg, so the subtraction cannot wrap. With 250 bytes held, 6 more
  // fit; a 7th sets sbTooLong_, and nothing further is copied.
  if (n > telnet::kMaxSubneg - sbLen_) {
    sbTooLong_ = true;
    return;
  }
  std::memcpy(sb_ + sbLen_, p, n);
  sbLen_ += n;
}

size_t TelnetDecoder::Next(const char* in, size_t n, TelnetEvent* ev) {
  *ev = TelnetEvent{};
  size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(in[i]);
    switch (state_) {
      case State::kData: {
        // Payload runs to the next IAC; memchr keeps bulk data off a
        // byte-by-byte path.
        const char* iac = FindIac(in + i, n - i);
        const size_t end = iac == nullptr ? n : static_cast<size_t>(iac - in);
        // For the bytes 41 42 FF FF 43, the first call returns 2 with "AB", the second returns 2
        // with a single FF, the third returns 1 with "C". An IAC at the front makes the run empty,
        // so no empty event is given out.
        if (end > i) {
          ev->kind = TelnetEvent::Kind::kData;
          ev->data = in + i;
          ev->len = end - i;
          return end;
        }
        state_ = State::kIac;
        i++;
        break;
      }
      case State::kIac:
        i++;
        if (c == telnet::kIac) {
          state_ = State::kData;
          ev->kind = TelnetEvent::Kind::kData;
          // i is already past the second 0xFF, so i - 1 points at it; the first may have come in
          // an earlier buffer.
          ev->data = in + i - 1;
          ev->len = 1;
          return i;
        }
        if (c >= telnet::kWill && c <= telnet::kDont) {
          verb_ = c;
          state_ = State::kVerb;
        } else if (c == telnet::kSb) {
          // Counted at its start, so a subnegotiation dropped later still counts.
          otherCommands_++;
          state_ = State::kSbOption;
        } else if (c == telnet::kBrk) {
          otherCommands_++;
          state_ = State::kData;
          ev->kind = TelnetEvent::Kind::kBreak;
          return i;
        } else {
          otherCommands_++;
          state_ = State::kData;  // NOP, AYT, a stray SE and the like
        }
        break;
      case State::kVerb:
        i++;
        state_ = State::kData;
        ev->kind = TelnetEvent::Kind::kOption;
        ev->verb = verb_;
        ev->option = c;
        return i;
      case State::kSbOption:
        if (c == telnet::kIac) {
          state_ = State::kIac;  // no option byte: not a subnegotiation
          i++;
          break;
        }
        i++;
        sbOption_ = c;
        sbLen_ = 0;
        sbTooLong_ = false;
        state_ = State::kSb;
        break;
      case State::kSb: {
        const char* iac = FindIac(in + i, n - i);
        const size_t end = iac == nullptr ? n : static_cast<size_t>(iac - in);
        // Copied rather than pointed to, because the rest may arrive in another buffer.
        Keep(in + i, end - i);
        i = end;
        if (iac != nullptr) {
          state_ = State::kSbIac;
          i++;
        }
        break;
      }
      case State::kSbIac:
        if (c == telnet::kIac) {
          Keep(in + i, 1);
          state_ = State::kSb;
          i++;
          break;
        }
        if (c == telnet::kSe) {
          i++;
          state_ = State::kData;
          // Leaves the switch only: decoding goes on with the bytes after the SE.
          if (sbTooLong_) break;
          ev->kind = TelnetEvent::Kind::kSubneg;
          ev->option = sbOption_;
          ev->data = sb_;
          ev->len = sbLen_;
          return i;
        }
        // Any other command inside a subnegotiation means its end was lost:
        // the subnegotiation is dropped and the byte read as that command,
        // but for a break, which such a stream does not get to send.
        if (c == telnet::kBrk) {
          otherCommands_++;
          state_ = State::kData;
          i++;
          break;
        }
        // i stays put, so the same byte is read again as a command: FF FA 2C 01 FF FD 03 drops the
        // subnegotiation and yields DO 3.
        state_ = State::kIac;
        break;
    }
  }
  return n;
}

size_t TelnetEscape(const char* in, size_t n, char* out) {
  char* o = out;
  while (n > 0) {
    const char* iac = FindIac(in, n);
    // The run includes the 0xFF found, and the second is added after it: 41 FF 42 becomes 41 FF FF
    // 42. Input of nothing but 0xFF reaches the full 2 * n.
    const size_t run = iac == nullptr ? n : static_cast<size_t>(iac - in) + 1;
    std::memcpy(o, in, run);
    o += run;
    if (iac != nullptr) *o++ = static_cast<char>(telnet::kIac);
    in += run;
    n -= run;
  }
  return static_cast<size_t>(o - out);
}

void TelnetOptions::Ask(State* s, unsigned char verb, unsigned char option, std::string* out) {
  *s = State::kWantYes;
  AppendCommand(verb, option, out);
}

// Ask overwrites whatever state is there, so this belongs before the first Receive.
void TelnetOptions::Start(std::string* out) {
  Ask(&ours_[telnet::kBinary], telnet::kWill, telnet::kBinary, out);
  Ask(&theirs_[telnet::kBinary], telnet::kDo, telnet::kBinary, out);
  Ask(&ours_[telnet::kSuppressGoAhead], telnet::kWill, telnet::kSuppressGoAhead, out);
  Ask(&theirs_[telnet::kComPort], telnet::kDo, telnet::kComPort, out);
}

// One side of one option. A yes or no that only confirms the state, or
// answers our own request, is not answered; a change the peer starts is.
void TelnetOptions::Agree(State* s, bool yes, unsigned char accept, unsigned char refuse,
                          unsigned char option, std::string* out) {
  // After Start, a DO 3 finds kWantYes and turns the option on silently; a second DO 3 finds kYes
  // and is ignored. A DO 1 finds kNo, gets WONT 1 and leaves the state alone.
  switch (*s) {
    case State::kNo:
      if (!yes) return;
      if (Accepted(option)) {
        *s = State::kYes;
        AppendCommand(accept, option, out);
      } else {
        AppendCommand(refuse, option, out);
      }
      return;
    case State::kYes:
      if (yes) return;
      *s = State::kNo;
      AppendCommand(refuse, option, out);
      return;
    case State::kWantYes:
      *s = yes ? State::kYes : State::kNo;
      return;
    case State::kWantNo:
      // A yes to our no is the peer's error; the option stays off.
      *s = State::kNo;
      return;
  }
}

void TelnetOptions::Receive(unsigned char verb, unsigned char option, std::string* out) {
  heard_ = true;
  switch (verb) {
    case telnet::kWill:
    case telnet::kWont:
      // WILL and WONT speak of the peer's own side, hence theirs_ and an answer of DO or DONT; DO
      // and DONT mirror this. An unsigned char cannot index past the 256 entries.
      Agree(&theirs_[option], verb == telnet::kWill, telnet::kDo, telnet::kDont, option, out);
      return;
    case telnet::kDo:
    case telnet::kDont:
      Agree(&ours_[option], verb == telnet::kDo, telnet::kWill, telnet::kWont, option, out);
      return;
    default:
      return;
  }
}
