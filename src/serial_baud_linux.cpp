/*
 * Reads and writes the line speed through the kernel's termios2 ioctls, which carry a rate as a
 * plain number. A speed change starts from the current settings and replaces only the speed
 * fields, so the format flags survive; save and restore move the whole structure as bytes.
 */
#include "serial_baud.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

// The speeds with a constant of their own. A speed set through one of them
// reads back the same to every program that asks the classic way
// (cfgetospeed, stty); BOTHER would read as its own code there.
struct StandardSpeed {
  uint32_t baud;
  tcflag_t code;
};
const StandardSpeed kStandardSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

tcflag_t SpeedCode(uint32_t baud) {
  for (const auto& s : kStandardSpeeds) {
    if (s.baud == baud) return s.code;
  }
  return BOTHER;
}

}  // namespace

int SetBaudRate(int fd, uint32_t baud) {
  struct termios2 t;
  if (ioctl(fd, TCGETS2, &t) != 0) return errno;
  const tcflag_t code = SpeedCode(baud);
  // The output speed code sits under CBAUD and the input code IBSHIFT bits higher. Both are
  // cleared first, or old bits would mix with the new code. 9600 puts B9600 in both; 250000 puts
  // BOTHER there, and c_ispeed and c_ospeed then give the rate.
  t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= code | (code << IBSHIFT);
  t.c_ispeed = baud;
  t.c_ospeed = baud;
  if (ioctl(fd, TCSETS2, &t) != 0) return errno;
  return 0;
}

int GetBaudRate(int fd, uint32_t* baud) {
  struct termios2 t;
  if (ioctl(fd, TCGETS2, &t) != 0) return errno;
  *baud = t.c_ospeed;
  return 0;
}

int SaveLineSettings(int fd, std::string* saved) {
  struct termios2 t;
  if (ioctl(fd, TCGETS2, &t) != 0) return errno;
  saved->assign(reinterpret_cast<const char*>(&t), sizeof t);
  return 0;
}

int RestoreLineSettings(int fd, const std::string& saved) {
  struct termios2 t;
  // Any other length, an empty string included, is refused before the copy, which would read past
  // a shorter string's end.
  if (saved.size() != sizeof t) return EINVAL;
  std::memcpy(&t, saved.data(), sizeof t);
  if (ioctl(fd, TCSETS2, &t) != 0) return errno;
  return 0;
}
