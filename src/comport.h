// The messages of the Telnet com-port control option (RFC 2217): what a
// client's subnegotiation asks, and the server's answers and notifications.
// A client's command has a code below 100; the server answers with the same
// code plus 100 and the value the line really took.
#ifndef SERIALGATE_COMPORT_H_
#define SERIALGATE_COMPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace comport {

enum : unsigned char {
  kSignature = 0,
  kSetBaudRate = 1,
  kSetDataSize = 2,
  kSetParity = 3,
  kSetStopSize = 4,
  kSetControl = 5,
  kNotifyLineState = 6,
  kNotifyModemState = 7,
  kFlowControlSuspend = 8,
  kFlowControlResume = 9,
  kSetLineStateMask = 10,
  kSetModemStateMask = 11,
  kPurgeData = 12,
};
constexpr unsigned char kServerOffset = 100;

// A value of 0 asks for the current setting rather than changing it, for
// the baud rate, the data size, the parity and the stop size alike.
constexpr uint32_t kQuery = 0;

enum : unsigned char { kParityNone = 1, kParityOdd, kParityEven, kParityMark, kParitySpace };
enum : unsigned char { kStopOne = 1, kStopTwo = 2, kStopOneAndHalf = 3 };

// SET-CONTROL values.
enum : unsigned char {
  kFlowQuery = 0,
  kFlowNone = 1,
  kFlowXonXoff = 2,
  kFlowHardware = 3,
  kBreakQuery = 4,
  kBreakOn = 5,
  kBreakOff = 6,
  kDtrQuery = 7,
  kDtrOn = 8,
  kDtrOff = 9,
  kRtsQuery = 10,
  kRtsOn = 11,
  kRtsOff = 12,
  kInFlowQuery = 13,
  kInFlowNone = 14,
  kInFlowXonXoff = 15,
  kInFlowHardware = 16,
  kFlowDcd = 17,
  kInFlowDtr = 18,
  kFlowDsr = 19,
};

// NOTIFY-LINESTATE bits.
enum : unsigned char {
  kLineDataReady = 1,
  kLineOverrun = 2,
  kLineParityError = 4,
  kLineFramingError = 8,
  kLineBreak = 16,
  kLineHoldingEmpty = 32,
  kLineShiftEmpty = 64,
  kLineTimeout = 128,
};

// NOTIFY-MODEMSTATE bits: the lines' states in the high nibble, which of
// them changed since the last notification in the low one.
enum : unsigned char {
  kModemCtsChanged = 1,
  kModemDsrChanged = 2,
  kModemRiTrailingEdge = 4,
  kModemCdChanged = 8,
  kModemCts = 16,
  kModemDsr = 32,
  kModemRi = 64,
  kModemCd = 128,
};

// PURGE-DATA values.
enum : unsigned char { kPurgeReceive = 1, kPurgeTransmit = 2, kPurgeBoth = 3 };

}  // namespace comport

struct ComCommand {
  unsigned char code = 0;  // the client's code
  // SET-BAUDRATE's four bytes in network order, or the one-byte value of
  // the others; 0 where the command has none.
  uint32_t value = 0;
  // SIGNATURE's text; empty asks for the server's.
  const char* text = nullptr;
  size_t textLen = 0;
};

// Parses a COM-PORT-OPTION subnegotiation's bytes (after the option byte).
// False for a code the option does not define or a value of the wrong
// size: such a message is ignored, as answering it would guess.
bool ParseComCommand(const char* p, size_t n, ComCommand* out);

// Appends IAC SB COM-PORT-OPTION (code + 100) value IAC SE: four bytes for
// SET-BAUDRATE, one for every other code, a 0xFF among them doubled.
// Notifications go out the same way (kNotifyLineState, kNotifyModemState).
void AppendComReply(unsigned char clientCode, uint32_t value, std::string* out);

// The same with text as the value: SIGNATURE's answer.
void AppendComText(unsigned char clientCode, const std::string& text, std::string* out);

#endif  // SERIALGATE_COMPORT_H_
