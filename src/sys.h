// Process-level services that differ per platform: the system's own text for
// an error number, standard error, and the local clock.
#ifndef SERIALGATE_SYS_H_
#define SERIALGATE_SYS_H_

#include <chrono>
#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

// The system's message for an error number (errno on POSIX, a Win32 or
// Winsock code on Windows), with no trailing line break.
std::string SystemMessage(long code);

// Writes all the bytes to standard error in as few calls as the system
// allows, waiting while it is full; failures are ignored, there is nowhere
// left to report them. Once LimitStderrWaits has been called, what standard
// error has not taken by its deadline is dropped instead.
void WriteStderr(const char* data, size_t len);

// From now on, writes to standard error, those waiting now included, wait
// for room only until deadline. Linux gives up the wait for room; Windows,
// where a write to a full pipe or a frozen console blocks in the system,
// cancels the write (and later ones that do not complete at once). A later
// deadline than the first does not put it off on Windows.
void LimitStderrWaits(std::chrono::steady_clock::time_point deadline);

// Gives standard input, output and error a harmless target where one is
// missing, so that no socket or device opened later takes their numbers
// (log lines would then go to a client).
void OpenMissingStdStreams();

// The command line in UTF-8, the program's name first. Windows hands main()
// its arguments in the ANSI code page, which cannot spell every name.
std::vector<std::string> ProgramArgs(int argc, char** argv);

// Broken-down local time; false if the conversion failed.
bool LocalTime(std::time_t t, std::tm* out);

#endif  // SERIALGATE_SYS_H_
