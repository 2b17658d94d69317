// RFC 2217 mode's state and commands for one session: the access server's
// side. The network-to-serial pump decodes the client's stream and applies
// each com-port command the moment it is parsed; the answers and the
// notifications go to the client through the connection's one send path.
#ifndef SERIALGATE_LINECONTROL_H_
#define SERIALGATE_LINECONTROL_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "comport.h"
#include "controlbatch.h"
#include "serial.h"
#include "telnet.h"
#include "tuning.h"

struct ComSession {
  // controlBatch: how long a DTR or RTS change waits for the other line's
  // (ControlBatch); 0 applies each at once.
  explicit ComSession(std::chrono::nanoseconds controlBatch = {}) : batch(controlBatch) {}

  // The network-to-serial pump's alone.
  TelnetDecoder decoder;
  TelnetOptions options;
  // What the line has, as last read back from the driver.
  LineFormat format;
  // The output lines and break as this session set them, starting as the
  // port opened: the state a device without modem lines (a pseudo-terminal)
  // is answered with. Where the device has the lines, answers read them back
  // instead.
  bool dtr = (kOpenOutputs & kLineDtr) != 0;
  bool rts = (kOpenOutputs & kLineRts) != 0;
  bool breakOn = false;
  // The device took no DTR or RTS change: from then on both are answered
  // with this session's state (logged once).
  bool noModemLines = false;
  // The modem state went out once the client agreed to the option.
  bool modemAnnounced = false;
  // Telnet commands came from a client that never negotiated (logged once).
  bool strayCommandsLogged = false;
  // DTR and RTS changes waiting for their pair.
  ControlBatch batch;

  // Which changes the client wants notifications of (RFC 2217's defaults:
  // no line-state bits, every modem-state bit).
  std::atomic<unsigned> lineMask{0};
  std::atomic<unsigned> modemMask{255};
  // The client agreed to COM-PORT-OPTION: notifications are sent only
  // from then on.
  std::atomic<bool> agreed{false};
  // FLOWCONTROL-SUSPEND: the device's bytes wait in the driver until
  // FLOWCONTROL-RESUME.
  std::atomic<bool> suspended{false};

  // The modem state last reported to the client (NOTIFY-MODEMSTATE's high
  // nibble), so each notification carries what changed since then.
  std::mutex modemMutex;
  unsigned lastModem = 0;
};

// Applies one command from the client to the port and appends the answer,
// if one is due, to *out. A value the line cannot take is answered with the
// value it has; a control the device lacks with the line's state as this
// session holds it. Logs one line for each change it makes. A port error
// other than a missing control is returned; the answer is then not sent.
//
// With a control batch, a DTR or RTS change is answered at once, as asked,
// and held for the other line's (ControlBatch, at now); every other command
// first applies what is held.
Err ApplyComCommand(ComSession& com, SerialPort& port, const ComCommand& cmd, std::string* out,
                    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The client's telnet BRK: the line in break for length, then out of it,
// logged as SET-CONTROL break on and off are, with no answer (none is
// asked for). A line already in break (SET-CONTROL break on) stays in it.
// A held DTR or RTS change is applied first, as before any other command.
Err SendTelnetBreak(ComSession& com, SerialPort& port,
                    std::chrono::milliseconds length = kBreakLength);

// The held DTR or RTS change applied: before payload goes to the device, and
// at the session's end, so that nothing overtakes it and nothing is lost.
Err ReleaseHeldOutputs(ComSession& com, SerialPort& port);

// When the held change falls due (time_point::max() while none is held),
// and the change applied once it has.
std::chrono::steady_clock::time_point HeldOutputsDue(const ComSession& com);
Err ExpireHeldOutputs(ComSession& com, SerialPort& port, std::chrono::steady_clock::time_point now);

// Once the client has agreed to COM-PORT-OPTION, appends to *out the modem
// state (under the client's mask), once per session: a client reads the
// input lines from the last notification, and gets the next one only when
// a line changes. To be called after each option negotiation the client
// sends. A port error other than a device without modem lines (whose lines
// all read down) is returned.
Err AnnounceModemState(ComSession& com, SerialPort& port, std::string* out);

// The client's next telnet event (TelnetDecoder::Next on com.decoder). Logs
// once per session when commands other than negotiation come from a client
// that never negotiated: most likely a raw client whose 0xFF bytes are
// taken for telnet's IAC.
size_t NextClientEvent(ComSession& com, const char* in, size_t n, TelnetEvent* ev);

// Sets DTR and RTS as a change of both (which: the ModemLine bits to set,
// on: their states) in one change of the lines, and records them as this
// session's state. A device without modem lines takes it as that state
// alone. A port error other than that is returned.
Err ApplyOutputs(ComSession& com, SerialPort& port, unsigned which, unsigned on);

// NOTIFY-MODEMSTATE's value for the lines now: their states in the high
// nibble, what changed since the last one reported in the low one. Records
// the state as reported.
unsigned char ModemNotification(ComSession& com, unsigned lines);

// Appends the NOTIFY-MODEMSTATE a change of the modem lines from before to
// lines calls for: when a bit the client's mask asks for changed (a line's
// state, or the change bit beside it), and only once it agreed to
// COM-PORT-OPTION. The state is recorded as reported either way.
void AppendModemChange(ComSession& com, unsigned before, unsigned lines, std::string* out);

// Appends the NOTIFY-LINESTATE the receiver's events (LineEvent bits) call
// for under the client's mask, once it agreed to COM-PORT-OPTION.
void AppendLineEvents(const ComSession& com, unsigned events, std::string* out);

// The modem-state bits (NOTIFY-MODEMSTATE's high nibble) of ModemLine bits.
unsigned char ModemStateBits(unsigned lines);

// NOTIFY-LINESTATE's bits for the receiver's events (LineEvent bits).
unsigned char LineStateBits(unsigned events);

// The text this server answers SIGNATURE with.
extern const char kComSignature[];

#endif  // SERIALGATE_LINECONTROL_H_
