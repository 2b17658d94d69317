// What the Win32 files share: closing an object whose operations wait on an
// event of its own, and text in the system's UTF-16.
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

// Shuts the gate and sets the event that wakes the operations behind it. The
// closer counts as an operation while it does: otherwise a woken operation
// could leave, release the object's handles, and the event would be set on a
// closed or reused handle. The event is read only once inside the gate.
// Returns whether this call shut the gate; *release tells whether the caller
// must now release the object.
inline bool ShutAndSignal(OpGate& gate, const HANDLE& event, bool* release) {
  *release = false;
  if (!gate.Enter()) return false;
  bool first = false;
  gate.Shut(&first);
  if (first) SetEvent(event);
  *release = gate.Leave();
  return first;
}

#endif  // SERIALGATE_GATE_WIN32_H_
