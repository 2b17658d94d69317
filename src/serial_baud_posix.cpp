/*
 * Sets and reads the line speed through the standard termios calls. A rate is turned into a
 * speed_t before the device is touched, so one without a speed_t fails with EINVAL and changes
 * nothing.
 */
#include "serial_baud.h"

#include <cerrno>
#include <termios.h>

// Without termios2 only the rates the system names are possible, unless its
// speed_t is the rate itself (the BSDs and macOS).
namespace {

bool ToSpeed(uint32_t baud, speed_t* out) {
#if defined(B9600) && B9600 == 9600
  *out = static_cast<speed_t>(baud);
  return true;
#else
  static const struct {
    uint32_t baud;
    speed_t speed;
  } kTable[] = {
      {0, B0},         {50, B50},         {75, B75},         {110, B110},
      {134, B134},     {150, B150},       {200, B200},       {300, B300},
      {600, B600},     {1200, B1200},     {1800, B1800},     {2400, B2400},
      {4800, B4800},   {9600, B9600},     {19200, B19200},   {38400, B38400},
      {57600, B57600}, {115200, B115200}, {230400, B230400},
  };
  // An exact match is needed, with no rounding to a neighbour: 9600 gives B9600, while 250000
  // returns false and leaves *out unset.
  for (const auto& e : kTable) {
    if (e.baud == baud) {
      *out = e.speed;
      return true;
    }
  }
  return false;
#endif
}

}  // namespace

int SetBaudRate(int fd, uint32_t baud) {
  speed_t speed;
  if (!ToSpeed(baud, &speed)) return EINVAL;
  termios t;
  if (tcgetattr(fd, &t) != 0) return errno;
  if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) return errno;
  // TCSANOW applies the change without waiting for queued output to drain, which a stalled line
  // might never do.
  if (tcsetattr(fd, TCSANOW, &t) != 0) return errno;
  return 0;
}

int GetBaudRate(int fd, uint32_t* baud) {
  termios t;
  if (tcgetattr(fd, &t) != 0) return errno;
  *baud = static_cast<uint32_t>(cfgetospeed(&t));
  return 0;
}
