// What the Win32 files share: the wake event of the close protocol in
// opgate.h, handles and events, and text in the system's UTF-16.
#ifndef SERIALGATE_GATE_WIN32_H_
#define SERIALGATE_GATE_WIN32_H_

#include <windows.h>

#include <string>

#include "opgate.h"

// Text is UTF-8 everywhere in the program; the system speaks UTF-16.
// Invalid sequences become U+FFFD.
std::wstring WideFromUtf8(const std::string& text);
std::string Utf8FromWide(const wchar_t* text, size_t len);

// Manual-reset, not signalled, unnamed: what every wait here uses.
inline HANDLE NewManualEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

// Closes a handle that was opened (null and INVALID_HANDLE_VALUE both mean
// "not open") and marks it closed.
inline void CloseIfOpen(HANDLE* h) {
  if (*h != nullptr && *h != INVALID_HANDLE_VALUE) CloseHandle(*h);
  *h = nullptr;
}

// The event a closing object sets for good, so that every operation waiting
// on it beside its own overlapped operation wakes up.
struct WakeEvent {
  HANDLE event = nullptr;

  // False with GetLastError set on failure.
  bool Open() {
    event = NewManualEvent();
    return event != nullptr;
  }
  void Signal() { SetEvent(event); }
  void Release() { CloseIfOpen(&event); }
};

#endif  // SERIALGATE_GATE_WIN32_H_
