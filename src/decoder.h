// RFC 2217 mode: one client's stream taken apart into payload for the
// device and telnet commands, the same for one client as for several.
#ifndef SERIALGATE_DECODER_H_
#define SERIALGATE_DECODER_H_

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "comport.h"
#include "devicewrite.h"
#include "err.h"
#include "telnet.h"

class Session;
struct Client;
struct ComSession;

// Each com-port command is applied the moment it is parsed, after the
// payload before it has reached the device and before the payload after
// it; nothing of a command ever reaches the device. While a write is held
// by the line, what follows it (the rest of the read, then the client's
// stream, up to kHeldInputLimit bytes of payload) is taken apart into a
// queue, so that a command which releases the line is not stuck behind it;
// the queue is then taken in its order. Answers go to the client's output
// path; none waits for the client to read.
class ClientDecoder {
 public:
  ClientDecoder(Session& session, Client& client);

  // What the server opens the negotiation with.
  void Start();

  // Takes the client's read apart and acts on it; *abandoned as
  // SendToDevice sets it.
  Err Take(const char* buf, size_t n, bool* abandoned);

  // A client read error met while a write was held: the reader goes on to
  // end as it would had it read it itself.
  bool TakeClientErr(Err* err);

 private:
  struct Item {
    bool command = false;
    bool brk = false;   // the command is telnet's BRK, not cmd
    std::string bytes;  // payload, or SIGNATURE's text
    ComCommand cmd;
  };

  void SendAnswers();
  void ReleaseHeld();
  bool Decode(const TelnetEvent& ev);
  void DecodeAll(const char* buf, size_t n);
  Err FlushPayload(bool* abandoned);
  Err Run(bool* abandoned);
  Err Write(const char* data, size_t len, bool* abandoned);
  bool Apply(const Item& item);
  void ApplyWhatNeedNotWait();
  bool ReadWhileHeld();

  Session& session_;
  Client& client_;
  ComSession& codec_;
  const WhileHeld whileHeld_;
  // The read being taken apart, and how far.
  const char* in_ = nullptr;
  size_t inLen_ = 0, inAt_ = 0;
  // Payload of the read not yet written.
  std::string payload_;
  // What follows the payload under way, in its order.
  std::deque<Item> items_;
  size_t queuedPayload_ = 0;  // payload bytes in items_
  bool purged_ = false;
  Err portErr_;
  Err clientErr_;
  std::string answers_;
  const std::unique_ptr<char[]> heldBuf_;
};

#endif  // SERIALGATE_DECODER_H_
