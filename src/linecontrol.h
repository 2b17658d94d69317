// RFC 2217 mode's state and commands for one session: the access server's
// side. The network-to-serial pump decodes the client's stream and applies
// each com-port command the moment it is parsed; the answers and the
// notifications go to the client through the connection's one send path.
#ifndef SERIALGATE_LINECONTROL_H_
#define SERIALGATE_LINECONTROL_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "comport.h"
#include "serial.h"
#include "telnet.h"

struct ComSession {
  // The network-to-serial pump's alone.
  TelnetDecoder decoder;
  TelnetOptions options;
  // What the line has, as last read back from the driver.
  LineFormat format;
  // The output lines and break as this session set them: the state a device
  // without modem lines (a pseudo-terminal) is answered with. Where the
  // device has the lines, answers read them back instead.
  bool dtr = true;
  bool rts = false;
  bool breakOn = false;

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
Err ApplyComCommand(ComSession& com, SerialPort& port, const ComCommand& cmd, std::string* out);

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
