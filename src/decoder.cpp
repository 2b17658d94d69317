#include "decoder.h"

#include <algorithm>
#include <mutex>

#include "linecontrol.h"
#include "lineowner.h"
#include "session.h"

namespace {

// Commands that change how the line sends bytes wait for the bytes before
// them; every other command (flow control, break, the modem lines, purge)
// is applied the moment it is read, as a local program could from another
// thread while its write is held.
bool WaitsForData(unsigned char code) {
  return code == comport::kSetBaudRate || code == comport::kSetDataSize ||
         code == comport::kSetParity || code == comport::kSetStopSize;
}

}  // namespace

ClientDecoder::ClientDecoder(Session& session, Client& client)
    : session_(session),
      client_(client),
      codec_(*client.codec),
      whileHeld_([this] { return ReadWhileHeld(); }),
      heldBuf_(new char[kReadAhead]) {
  payload_.reserve(kReadAhead);
}

void ClientDecoder::Start() {
  codec_.options.Start(&answers_);
  SendAnswers();
}

Err ClientDecoder::Take(const char* buf, size_t n, bool* abandoned) {
  in_ = buf;
  inLen_ = n;
  inAt_ = 0;
  while (inAt_ < inLen_ && !*abandoned) {
    TelnetEvent ev;
    inAt_ += NextClientEvent(codec_, in_ + inAt_, inLen_ - inAt_, &ev);
    if (ev.kind == TelnetEvent::Kind::kData && payload_.empty() && inAt_ == inLen_) {
      // Bulk data with no command in it goes to the device as it lies.
      if (Err err = Write(ev.data, ev.len, abandoned)) return err;
      break;
    }
    if (ev.kind == TelnetEvent::Kind::kData) {
      payload_.append(ev.data, ev.len);
      continue;
    }
    // A command waits in the queue for the payload before it.
    const bool command = Decode(ev);
    if (command && !payload_.empty()) {
      if (Err err = FlushPayload(abandoned)) return err;
    }
    if (Err err = Run(abandoned)) return err;
  }
  Err err = FlushPayload(abandoned);
  if (!err) err = Run(abandoned);
  // What was given up with the write under way: the rest of the read, and
  // the payload taken apart but not written.
  if (*abandoned) client_.dropped += (inLen_ - inAt_) + payload_.size() + queuedPayload_;
  SendAnswers();
  return err;
}

bool ClientDecoder::TakeClientErr(Err* err) {
  if (!clientErr_) return false;
  *err = clientErr_;
  return true;
}

void ClientDecoder::SendAnswers() {
  session_.QueueAnswers(client_, answers_);
  answers_.clear();
}

// A DTR or RTS change held for its pair goes to the line before anything
// that came after it.
void ClientDecoder::ReleaseHeld() {
  if (portErr_) return;
  std::lock_guard<std::mutex> lock(session_.lineMutex);
  portErr_ = ReleaseHeldOutputs(*session_.line, *session_.port);
}

// Queues what the event calls for; true for a com-port command.
bool ClientDecoder::Decode(const TelnetEvent& ev) {
  switch (ev.kind) {
    case TelnetEvent::Kind::kData:
      if (items_.empty() || items_.back().command) items_.emplace_back();
      items_.back().bytes.append(ev.data, ev.len);
      queuedPayload_ += ev.len;
      return false;
    case TelnetEvent::Kind::kOption:
      ReleaseHeld();
      codec_.options.Receive(ev.verb, ev.option, &answers_);
      codec_.agreed.store(codec_.options.ComPortAgreed());
      // The modem state once, at agreement: a client reads the lines from
      // it without asking.
      if (!portErr_) portErr_ = AnnounceModemState(codec_, *session_.port, &answers_);
      return false;
    case TelnetEvent::Kind::kSubneg: {
      ComCommand cmd;
      if (ev.option != telnet::kComPort || !ParseComCommand(ev.data, ev.len, &cmd)) return false;
      Item item;
      item.command = true;
      item.bytes.assign(cmd.text != nullptr ? cmd.text : "", cmd.textLen);
      item.cmd = cmd;
      item.cmd.text = nullptr;
      items_.push_back(std::move(item));
      return true;
    }
    case TelnetEvent::Kind::kBreak: {
      Item item;
      item.command = true;
      item.brk = true;
      items_.push_back(std::move(item));
      return true;
    }
    case TelnetEvent::Kind::kNone:
      break;
  }
  return false;
}

void ClientDecoder::DecodeAll(const char* buf, size_t n) {
  size_t at = 0;
  while (at < n) {
    TelnetEvent ev;
    at += NextClientEvent(codec_, buf + at, n - at, &ev);
    Decode(ev);
  }
}

Err ClientDecoder::FlushPayload(bool* abandoned) {
  if (payload_.empty() || *abandoned) return Err{};
  Err err = Write(payload_.data(), payload_.size(), abandoned);
  payload_.clear();
  return err;
}

// Takes the queue in its order: payload to the device, commands to the
// port.
Err ClientDecoder::Run(bool* abandoned) {
  while (!items_.empty() && !*abandoned && !portErr_) {
    Item item = std::move(items_.front());
    items_.pop_front();
    if (item.command) {
      Apply(item);
      continue;
    }
    queuedPayload_ -= item.bytes.size();
    if (Err err = Write(item.bytes.data(), item.bytes.size(), abandoned)) return err;
  }
  return portErr_;
}

// Answers go out before anything is waited for: never behind bytes for a
// slow device.
Err ClientDecoder::Write(const char* data, size_t len, bool* abandoned) {
  SendAnswers();
  ReleaseHeld();
  if (portErr_) return portErr_;
  purged_ = false;
  Err err = SendToDevice(session_, client_, data, len, abandoned, &whileHeld_);
  if (!err) err = portErr_;
  return err;
}

// A port error ends the client's stay after the write under way; the
// answer is then not sent. True when the command purged the output.
bool ClientDecoder::Apply(const Item& item) {
  if (portErr_) return false;
  if (item.brk) {
    portErr_ = ApplyClientBreak(session_, client_);
    return false;
  }
  ComCommand cmd = item.cmd;
  cmd.text = item.bytes.data();
  bool purged = false;
  if (Err err = ApplyClientCommand(session_, client_, cmd, &answers_, &purged)) {
    portErr_ = err;
    return false;
  }
  return purged;
}

// While a write is held: every queued command that need not wait for the
// payload before it is applied now, in its order. A purge of the output
// drops what the client sent before it and the device has not taken yet:
// the rest of the write under way, and the payload queued before it.
void ClientDecoder::ApplyWhatNeedNotWait() {
  for (size_t i = 0; i < items_.size();) {
    if (!items_[i].command || WaitsForData(items_[i].cmd.code)) {
      i++;
      continue;
    }
    Item item = std::move(items_[i]);
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
    if (!Apply(item)) continue;
    purged_ = true;
    for (size_t j = 0; j < i;) {
      if (items_[j].command) {
        j++;
        continue;
      }
      queuedPayload_ -= items_[j].bytes.size();
      items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(j));
      i--;
    }
  }
  SendAnswers();
}

// What follows the held write: the rest of the read under way, then what
// the client sent meanwhile, read without waiting; past kHeldInputLimit
// bytes of payload the client waits.
bool ClientDecoder::ReadWhileHeld() {
  DecodeAll(in_ + inAt_, inLen_ - inAt_);
  inAt_ = inLen_;
  Conn& conn = *client_.conn;
  while (!clientErr_ && queuedPayload_ < kHeldInputLimit) {
    conn.SetReadDeadline(Clock::now());
    size_t n = 0;
    Err err = conn.Read(heldBuf_.get(), std::min(kReadAhead, kHeldInputLimit - queuedPayload_), &n);
    if (err) {
      if (!err.Is(ErrKind::kTimeout)) clientErr_ = err;
      break;
    }
    client_.Touch();
    DecodeAll(heldBuf_.get(), n);
  }
  ApplyWhatNeedNotWait();
  return purged_ || portErr_;
}
