// Setting the line speed is kept apart: on Linux any rate needs the
// kernel's termios2, whose header cannot share a file with <termios.h>.
#ifndef SERIALGATE_SERIAL_BAUD_H_
#define SERIALGATE_SERIAL_BAUD_H_

#include <cstdint>
#include <string>

// Sets input and output speed; 0 on success, else an errno value.
int SetBaudRate(int fd, uint32_t baud);

// The output speed as the driver reports it; 0 on success, else an errno.
int GetBaudRate(int fd, uint32_t* baud);

// The line's whole settings as the kernel holds them, input and output
// speeds of any value included, kept as bytes so that no caller needs the
// kernel's header. 0 on success, else an errno.
int SaveLineSettings(int fd, std::string* saved);
int RestoreLineSettings(int fd, const std::string& saved);

#endif  // SERIALGATE_SERIAL_BAUD_H_
