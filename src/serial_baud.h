// Setting the line speed is kept apart: on Linux any rate needs the
// kernel's termios2, whose header cannot share a file with <termios.h>.
#ifndef SERIALGATE_SERIAL_BAUD_H_
#define SERIALGATE_SERIAL_BAUD_H_

#include <cstdint>

// Sets input and output speed; 0 on success, else an errno value.
int SetBaudRate(int fd, uint32_t baud);

// The output speed as the driver reports it; 0 on success, else an errno.
int GetBaudRate(int fd, uint32_t* baud);

#endif  // SERIALGATE_SERIAL_BAUD_H_
