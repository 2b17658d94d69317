/*
 * Checks telnet stream decoding, payload escaping, option negotiation and the serial-port commands
 * carried in subnegotiations. Decode turns decoder events into text lines, so a single string
 * comparison covers their kind, order and bytes. Escaped payload and built replies also go back
 * through Decode, which ties the sending side to the receiving side. The negotiation tests drive
 * one stateful object through a sequence, so what a step should answer depends on the steps before
 * it.
 */
#include "telnet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comport.h"

namespace {

using Kind = TelnetEvent::Kind;

// Walking the string as unsigned char keeps both table indexes within 0 to 15: 0xff gives 15 and
// 15, so "ff". Where plain char is signed, the same byte would be -1 and index before the table.
std::string Hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The events of a stream fed in the given pieces, written out one a line:
// "data HEX" (adjacent payload joined, as a pump would write it), "opt VERB
// OPTION", "sb OPTION HEX", "brk".
std::string Decode(const std::vector<std::string>& pieces) {
  // One decoder serves all the pieces, because a command cut between two of them can only be
  // completed from the state the first one left.
  TelnetDecoder decoder;
  std::string out, data;
  // Payload waits in data until another kind of event or the end of the stream, so "he" and "llo"
  // give the same line as "hello". Flushing before each other event is written keeps payload in
  // its place in the order.
  auto flush = [&] {
    if (!data.empty()) out += "data " + Hex(data) + "\n";
    data.clear();
  };
  for (const std::string& piece : pieces) {
    size_t at = 0;
    while (at < piece.size()) {
      TelnetEvent ev;
      // A call may take only part of what is left and reports one event, so the rest is offered
      // again from the new position.
      size_t used = decoder.Next(piece.data() + at, piece.size() - at, &ev);
      // The loop ends only when at reaches the end of the piece, so each call has to consume
      // something.
      EXPECT_GT(used, 0u);
      at += used;
      switch (ev.kind) {
        // Bytes were consumed with nothing to show yet, as after a lone 0xFF at the end of a
        // piece.
        case Kind::kNone:
          break;
        case Kind::kData:
          data.append(ev.data, ev.len);
          break;
        case Kind::kOption:
          flush();
          out += "opt " + std::to_string(ev.verb) + " " + std::to_string(ev.option) + "\n";
          break;
        case Kind::kSubneg:
          flush();
          out += "sb " + std::to_string(ev.option) + " " + Hex(std::string(ev.data, ev.len)) + "\n";
          break;
        case Kind::kBreak:
          flush();
          out += "brk\n";
          break;
      }
    }
  }
  flush();
  return out;
}

// Must stay above the next two constants: they are built from it at start-up, and initialization
// follows the order of definition within a file.
const std::string kIacByte(1, '\xff');
// 0xFA opens a subnegotiation and 0xF0 closes it. The ',' that follows this prefix in the tests is
// byte 44, the com-port option, hence "sb 44" in the expected events.
const std::string kSbStart = kIacByte + '\xfa';
const std::string kSbEnd = kIacByte + '\xf0';

// What the client's stream means, whole and however it is split across
// reads: every split into two pieces, and a byte at a time.
TEST(TelnetDecoderTest, MeansTheSameHoweverTheStreamIsSplit) {
  // The body is 301 bytes, a zero command byte and 300 of 'x', and has to exceed what the decoder
  // will hold for the overlong case to mean anything. The zero is added as a char because inside a
  // literal it would end the string.
  const std::string longSb = kSbStart + ',' + '\x00' + std::string(300, 'x') + kSbEnd;
  const struct {
    const char* what;
    std::string in;
    std::string events;
  } cases[] = {
      {"payload", "hello", "data 68656c6c6f\n"},
      {"a doubled 0xFF is one payload byte", "a" + kIacByte + kIacByte + "b", "data 61ff62\n"},
      {"a run of 0xFF", kIacByte + kIacByte + kIacByte + kIacByte + kIacByte + kIacByte,
       "data ffffff\n"},
      {"negotiation", "x" + kIacByte + "\xfb," + "y", "data 78\nopt 251 44\ndata 79\n"},
      {"a baud-rate command",
       kSbStart + ",\x01" + std::string("\x00\x00\x25\x80", 4) + kSbEnd + "z",
       "sb 44 0100002580\ndata 7a\n"},
      {"0xFF inside a subnegotiation",
       kSbStart + ",\x01" + std::string(3, '\0') + kIacByte + kIacByte + kSbEnd,
       "sb 44 01000000ff\n"},
      {"commands it does not know are dropped",
       "a" + kIacByte + "\xf1" + kIacByte + "\xf6" + kIacByte + "\xf4" + "b", "data 6162\n"},
      {"a break between payload", "a" + kIacByte + "\xf3" + "b", "data 61\nbrk\ndata 62\n"},
      {"two breaks", kIacByte + "\xf3" + kIacByte + "\xf3", "brk\nbrk\n"},
      {"a doubled 0xFF then 0xF3 is payload", "a" + kIacByte + kIacByte + "\xf3", "data 61fff3\n"},
      {"0xF3 inside a subnegotiation is its byte", kSbStart + ",\x05\xf3" + kSbEnd, "sb 44 05f3\n"},
      {"a break that cuts a subnegotiation short is dropped with it",
       kSbStart + ",\x05\x05" + kIacByte + "\xf3" + "z" + kSbEnd + "y", "data 7a79\n"},
      {"an SE with no SB is dropped", "a" + kSbEnd + "b", "data 6162\n"},
      {"an empty subnegotiation", kSbStart + "," + kSbEnd, "sb 44 \n"},
      {"an overlong subnegotiation is dropped whole", "a" + longSb + "b", "data 6162\n"},
      {"a subnegotiation cut by another command is dropped",
       kSbStart + ",\x05\x08" + kIacByte + "\xfd\x03" + "z", "opt 253 3\ndata 7a\n"},
      {"a subnegotiation cut by another one",
       kSbStart + ",\x05\x08" + kSbStart + ",\x05\x09" + kSbEnd, "sb 44 0509\n"},
      {"IAC where the option byte belongs", kSbStart + kIacByte + kIacByte + "q", "data ff71\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Decode({c.in}), c.events);
    // Cuts run from 1 to size - 1, so neither piece is empty: "hello" is cut in four places.
    for (size_t cut = 1; cut < c.in.size(); cut++) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      // Fatal, unlike the checks around it, so one bad cut does not repeat its failure for every
      // later cut.
      ASSERT_EQ(Decode({c.in.substr(0, cut), c.in.substr(cut)}), c.events);
    }
    std::vector<std::string> bytes;
    for (char ch : c.in) bytes.emplace_back(1, ch);
    EXPECT_EQ(Decode(bytes), c.events);
  }
}

// A subnegotiation that never ends swallows what follows, but never grows:
// the next IAC SE ends it, and payload flows again.
TEST(TelnetDecoderTest, RecoversFromAnEndlessSubnegotiationAtTheNextEnd) {
  TelnetDecoder decoder;
  std::string start = kSbStart + ',' + '\x00';
  TelnetEvent ev;
  size_t at = 0;
  while (at < start.size()) at += decoder.Next(start.data() + at, start.size() - at, &ev);
  const std::string junk(1 << 16, 'j');
  // Feeds 64 pieces of 64 KiB, 4 MiB in all. Each must be consumed in one call without an event.
  for (int i = 0; i < 64; i++) {
    EXPECT_EQ(decoder.Next(junk.data(), junk.size(), &ev), junk.size());
    EXPECT_EQ(ev.kind, Kind::kNone);
  }
  std::string rest = kSbEnd + "ok";
  std::string payload;
  at = 0;
  while (at < rest.size()) {
    at += decoder.Next(rest.data() + at, rest.size() - at, &ev);
    // The closing bytes must not deliver a shortened subnegotiation; it is dropped, and only "ok"
    // comes out.
    EXPECT_NE(ev.kind, Kind::kSubneg);
    if (ev.kind == Kind::kData) payload.append(ev.data, ev.len);
  }
  EXPECT_EQ(payload, "ok");
}

TEST(TelnetEscapeTest, EveryByteValueSurvivesTheRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  const std::string inputs[] = {"", all, std::string(1000, '\xff'), "\xff", "ab\xff" + all + all};
  for (const std::string& in : inputs) {
    // Twice the input is the worst case, when each byte is 0xFF and is doubled: 1000 of them need
    // 2000. The returned length then trims the buffer.
    std::string out(2 * in.size(), '\0');
    out.resize(TelnetEscape(in.data(), in.size(), &out[0]));
    size_t ffs = 0;
    // The cast matters where char is signed: '\xff' would compare as -1 and never equal 255. For
    // the 256 byte values the count is 1, so 257 bytes are expected.
    for (char c : in) ffs += static_cast<unsigned char>(c) == 0xff;
    EXPECT_EQ(out.size(), in.size() + ffs);
    EXPECT_EQ(Decode({out}), in.empty() ? "" : "data " + Hex(in) + "\n");
  }
}

// The braces build exactly three chars, so an option byte of 0 is kept rather than ending the
// string. Cmd(251, 44) is ff fb 2c.
std::string Cmd(unsigned char verb, unsigned char option) {
  return std::string{'\xff', static_cast<char>(verb), static_cast<char>(option)};
}

// Each step: what the client sends, and exactly what the server answers.
TEST(TelnetOptionsTest, AnswersChangesAndNeverAnAnswer) {
  using namespace telnet;
  TelnetOptions options;
  std::string greeting;
  options.Start(&greeting);
  // What is asked here decides which later steps stay silent. The server offers to suppress
  // go-ahead, so the client's DO for it needs no answer; it only asks the client for com-port, so
  // a DO for that still draws a WILL.
  EXPECT_EQ(greeting, Cmd(kWill, kBinary) + Cmd(kDo, kBinary) + Cmd(kWill, kSuppressGoAhead) +
                          Cmd(kDo, kComPort));
  const struct {
    const char* what;
    unsigned char verb, option;
    std::string answer;
  } steps[] = {
      // A client like pyserial's opens with its own requests...
      {"echo refused", kDo, kEcho, Cmd(kWont, kEcho)},
      {"client suppresses go-ahead", kWill, kSuppressGoAhead, Cmd(kDo, kSuppressGoAhead)},
      {"server suppresses go-ahead: already asked", kDo, kSuppressGoAhead, ""},
      {"server speaks com-port", kDo, kComPort, Cmd(kWill, kComPort)},
      {"client speaks com-port: already asked", kWill, kComPort, ""},
      // ...and answers the server's.
      {"binary to the client agreed", kDo, kBinary, ""},
      {"binary from the client agreed", kWill, kBinary, ""},
      // Repeats confirm; they are not answered, or two peers would loop.
      {"repeat", kWill, kBinary, ""},
      {"repeat", kDo, kComPort, ""},
      {"unknown option offered", kWill, 24, Cmd(kDont, 24)},
      {"unknown option asked", kDo, 31, Cmd(kWont, 31)},
      {"refusal of what is off", kWont, 24, ""},
      {"refusal of what is off", kDont, kEcho, ""},
      {"binary switched off", kDont, kBinary, Cmd(kWont, kBinary)},
      {"binary off again", kDont, kBinary, ""},
      {"binary on again", kDo, kBinary, Cmd(kWill, kBinary)},
      {"not a verb", telnet::kSb, kBinary, ""},
  };
  // The order of the steps matters: "binary off again" is silent only because the step before it
  // switched binary off.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // A fresh string for each step shows that step's answer alone.
    std::string answer;
    options.Receive(s.verb, s.option, &answer);
    EXPECT_EQ(Hex(answer), Hex(s.answer));
  }
  EXPECT_TRUE(options.ComPortAgreed());
  EXPECT_TRUE(options.Ours(kBinary));
  // Each direction has its own state: the client's DONT and later DO for binary changed only what
  // the server sends.
  EXPECT_TRUE(options.Theirs(kBinary));
  EXPECT_FALSE(options.Ours(kEcho));
}

TEST(TelnetOptionsTest, ARefusedRequestStaysOff) {
  using namespace telnet;
  TelnetOptions options;
  std::string out;
  options.Start(&out);
  // Drops the greeting, so that whatever is in out afterwards is an answer to a refusal.
  out.clear();
  // WONT refuses the server's DO for com-port, and the DONT below refuses its WILL for binary.
  // Both settle open requests, so neither is answered.
  options.Receive(kWont, kComPort, &out);
  options.Receive(kDont, kBinary, &out);
  EXPECT_EQ(out, "");
  EXPECT_FALSE(options.ComPortAgreed());
  EXPECT_FALSE(options.Ours(kBinary));
}

TEST(ComPortTest, ParsesWhatTheOptionDefinesAndNothingElse) {
  using namespace comport;
  // Inputs with zero bytes carry an explicit length. The baud rate is four bytes, highest first:
  // 00 01 c2 00 is 65536 + 49664 = 115200. Length is checked by command: 05 needs exactly one
  // value byte, while 07 alone is accepted with value 0.
  const struct {
    std::string in;
    bool ok;
    unsigned char code;
    uint32_t value;
  } cases[] = {
      {std::string("\x01\x00\x01\xc2\x00", 5), true, kSetBaudRate, 115200},
      {std::string("\x01\xff\xff\xff\xff", 5), true, kSetBaudRate, 0xffffffffu},
      {std::string("\x01\x00\x01\xc2", 4), false, 0, 0},
      {std::string("\x02\x08", 2), true, kSetDataSize, 8},
      {std::string("\x03\x03", 2), true, kSetParity, kParityEven},
      {std::string("\x04\x03", 2), true, kSetStopSize, kStopOneAndHalf},
      {std::string("\x05\x0b", 2), true, kSetControl, kRtsOn},
      {std::string("\x05", 1), false, 0, 0},
      {std::string("\x05\x0b\x0c", 3), false, 0, 0},
      {std::string("\x07", 1), true, kNotifyModemState, 0},
      {std::string("\x06\x10", 2), true, kNotifyLineState, 16},
      {std::string("\x08", 1), true, kFlowControlSuspend, 0},
      {std::string("\x09\x00", 2), false, 0, 0},
      {std::string("\x0a\xff", 2), true, kSetLineStateMask, 255},
      {std::string("\x0b\x30", 2), true, kSetModemStateMask, 0x30},
      {std::string("\x0c\x03", 2), true, kPurgeData, kPurgeBoth},
      {std::string("\x0d\x00", 2), false, 0, 0},
      {std::string("\x65\x00", 2), false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.in));
    ComCommand cmd;
    ASSERT_EQ(ParseComCommand(c.in.data(), c.in.size(), &cmd), c.ok);
    // After a rejected command cmd is not looked at, so the zeros in those rows are only fillers.
    if (!c.ok) continue;
    EXPECT_EQ(cmd.code, c.code);
    EXPECT_EQ(cmd.value, c.value);
  }
  ComCommand sig;
  ASSERT_TRUE(ParseComCommand("\x00hi", 3, &sig));
  EXPECT_EQ(sig.code, kSignature);
  // The text is read by its length, without relying on a terminating zero.
  EXPECT_EQ(std::string(sig.text, sig.textLen), "hi");
}

TEST(ComPortTest, RepliesCarryTheServerCodeAndEscapeTheirValue) {
  using namespace comport;
  const struct {
    unsigned char code;
    uint32_t value;
    // The exact bytes sent, with the command code raised by 100: 1 becomes 101, 'e'. Doubling
    // applies to value bytes, so 0xff00ffff takes seven bytes here but four in decoded.
    std::string bytes;
    std::string decoded;  // what a client's telnet layer hands on
  } cases[] = {
      {kSetBaudRate, 9600, kSbStart + ",e" + std::string("\x00\x00\x25\x80", 4) + kSbEnd,
       "sb 44 6500002580\n"},
      {kSetBaudRate, 0xff00ffff,
       kSbStart + ",e" + kIacByte + kIacByte + std::string(1, '\0') + kIacByte + kIacByte +
           kIacByte + kIacByte + kSbEnd,
       "sb 44 65ff00ffff\n"},
      {kSetControl, kDtrOn, kSbStart + ",i\x08" + kSbEnd, "sb 44 6908\n"},
      {kNotifyModemState, 0xff, kSbStart + ",k" + kIacByte + kIacByte + kSbEnd, "sb 44 6bff\n"},
      {kPurgeData, kPurgeReceive, kSbStart + ",p\x01" + kSbEnd, "sb 44 7001\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendComReply(c.code, c.value, &out);
    EXPECT_EQ(Hex(out), Hex(c.bytes));
    EXPECT_EQ(Decode({out}), c.decoded);
  }
  std::string sig;
  AppendComText(kSignature, "serialgate", &sig);
  EXPECT_EQ(sig, kSbStart + ",d" + "serialgate" + kSbEnd);
  std::string suspend;
  // Empty text leaves the code byte alone between the option and the end: 8 + 100 is 108, 'l'.
  AppendComText(kFlowControlSuspend, "", &suspend);
  EXPECT_EQ(suspend, kSbStart + ",l" + kSbEnd);
}

}  // namespace
