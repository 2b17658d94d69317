// A failure travels as a value beside the result: empty text means success.
#ifndef SERIALGATE_ERR_H_
#define SERIALGATE_ERR_H_

#include <string>

struct Err {
  std::string text;
  // An expired read deadline: the connection is still usable.
  bool timeout = false;
  // The operation failed because this process closed the object.
  bool closed = false;

  explicit operator bool() const { return !text.empty(); }
};

inline Err MakeErr(std::string text) {
  Err e;
  e.text = std::move(text);
  return e;
}

#endif  // SERIALGATE_ERR_H_
