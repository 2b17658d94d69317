// UUCP lock files: how the programs of one machine that use serial ports
// (terminal programs, dial-out tools, other serial servers) agree on who
// holds a device. While a session holds the port, the lock directory has a
// file LCK..<device> holding the holder's process id. Linux only: on
// Windows the exclusive open already refuses every other opener, and the
// twin there takes no lock.
#ifndef SERIALGATE_UUCPLOCK_H_
#define SERIALGATE_UUCPLOCK_H_

#include <string>

#include "err.h"

// Takes the lock for the device at path. *lockFile names the file taken, or
// stays empty when none could be: a device outside /dev, or no lock
// directory this process may write (logged once per process; the port is
// used all the same, unless a live process's lock is there). An error,
// naming the holder's process id, when a live process holds the lock, in
// whatever form it wrote it; a lock whose process is gone is removed and
// taken, and one that cannot be removed is an error too, as is anything at
// the lock's name that is not a plain file (left alone, never followed).
Err LockDevice(const std::string& path, std::string* lockFile);

// Removes a lock LockDevice took, unless another process's lock stands
// there now; nothing for an empty name.
void UnlockDevice(const std::string& lockFile);

// The parts of LockDevice that tests drive in a directory of their own.
// The lock file's name for a device's resolved path: its path below /dev
// with "/" as "_" ("LCK..ttyUSB0", "LCK..pts_3"); empty outside /dev.
std::string LockFileName(const std::string& resolved);
enum class LockOutcome { kTaken, kHeld, kUnusable };
// Takes dir/name for pid: kTaken with *lockFile set; kHeld with the holder
// (or why the port counts as held) in *why; kUnusable when dir cannot take
// a lock, the reason in *why.
LockOutcome LockIn(const std::string& dir, const std::string& name, long pid, std::string* lockFile,
                   std::string* why);

#endif  // SERIALGATE_UUCPLOCK_H_
