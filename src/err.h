// A failure travels as a value beside the result: empty text means success.
// The kind is what callers branch on; the text is only for the log.
#ifndef SERIALGATE_ERR_H_
#define SERIALGATE_ERR_H_

#include <string>
#include <utility>

enum class ErrKind {
  kOther,
  // The peer's orderly close.
  kEndOfStream,
  // An expired read deadline: the connection is still usable.
  kTimeout,
  // The operation failed because this process closed the object.
  kClosed,
  // The device has no such control (a pseudo-terminal's modem lines).
  kUnsupported,
  // The device went away: unplugged, powered off, hung up.
  kGone,
  // The device is away and may come back (-hold): nothing reached it.
  kAway,
};

struct Err {
  std::string text;
  ErrKind kind = ErrKind::kOther;

  explicit operator bool() const { return !text.empty(); }
  bool Is(ErrKind k) const { return !text.empty() && kind == k; }
};

inline Err MakeErr(std::string text, ErrKind kind = ErrKind::kOther) {
  Err e;
  e.text = std::move(text);
  e.kind = kind;
  return e;
}

// The peer's orderly close, as the log shows it.
inline Err EndOfStream() { return MakeErr("EOF", ErrKind::kEndOfStream); }

#endif  // SERIALGATE_ERR_H_
