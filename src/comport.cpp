/*
 * Decodes one com-port message from a client into a ComCommand, and encodes the server's answers
 * as complete Telnet subnegotiations. The two directions share no state, and replies are appended
 * after whatever the caller's string already holds. Only the value is escaped, since the framing
 * bytes around it must reach the peer as they are.
 */
#include "comport.h"

#include "telnet.h"

namespace {

void AppendEscaped(const char* p, size_t n, std::string* out) {
  const size_t at = out->size();
  // Makes room for the worst case, every byte doubled; the second resize cuts the string back to
  // the length TelnetEscape returns.
  out->resize(at + 2 * n);
  out->resize(at + TelnetEscape(p, n, &(*out)[at]));
}

void AppendMessage(unsigned char clientCode, const char* value, size_t len, std::string* out) {
  const char head[] = {static_cast<char>(telnet::kIac), static_cast<char>(telnet::kSb),
                       static_cast<char>(telnet::kComPort),
                       static_cast<char>(clientCode + comport::kServerOffset)};
  const char tail[] = {static_cast<char>(telnet::kIac), static_cast<char>(telnet::kSe)};
  out->append(head, sizeof head);
  AppendEscaped(value, len, out);
  out->append(tail, sizeof tail);
}

}  // namespace

bool ParseComCommand(const char* p, size_t n, ComCommand* out) {
  *out = ComCommand{};
  if (n == 0) return false;
  const auto code = static_cast<unsigned char>(p[0]);
  const auto* v = reinterpret_cast<const unsigned char*>(p + 1);
  const size_t len = n - 1;
  // Set before the size checks, so a message refused for its length still leaves its code in out.
  out->code = code;
  switch (code) {
    case comport::kSignature:
      // Points into the caller's buffer, so it is valid only as long as that buffer is.
      out->text = p + 1;
      out->textLen = len;
      return true;
    case comport::kSetBaudRate:
      if (len != 4) return false;
      // Bytes 00 00 25 80 give 0x25 << 8 | 0x80 = 9600.
      out->value = uint32_t{v[0]} << 24 | uint32_t{v[1]} << 16 | uint32_t{v[2]} << 8 | v[3];
      return true;
    case comport::kFlowControlSuspend:
    case comport::kFlowControlResume:
      return len == 0;
    case comport::kNotifyLineState:
    case comport::kNotifyModemState:
      // Sent by a client without a value, as a request for the state now.
      if (len > 1) return false;
      out->value = len == 1 ? v[0] : 0;
      return true;
    case comport::kSetDataSize:
    case comport::kSetParity:
    case comport::kSetStopSize:
    case comport::kSetControl:
    case comport::kSetLineStateMask:
    case comport::kSetModemStateMask:
    case comport::kPurgeData:
      if (len != 1) return false;
      out->value = v[0];
      return true;
    default:
      return false;
  }
}

void AppendComReply(unsigned char clientCode, uint32_t value, std::string* out) {
  if (clientCode == comport::kSetBaudRate) {
    const char bytes[] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                          static_cast<char>(value >> 8), static_cast<char>(value)};
    AppendMessage(clientCode, bytes, sizeof bytes, out);
    return;
  }
  // Only the low eight bits are sent.
  const char byte = static_cast<char>(value);
  AppendMessage(clientCode, &byte, 1, out);
}

void AppendComText(unsigned char clientCode, const std::string& text, std::string* out) {
  AppendMessage(clientCode, text.data(), text.size(), out);
}
