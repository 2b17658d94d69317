// Runs inside the lab's guest: prints the line settings and modem lines of a
// serial port that another process holds open, as that process sees them.
//
//   probe PID /dev/ttyS1
//
// Opening the tty again would raise DTR and RTS (the kernel does at every
// open), so the probe reads through the holder's own descriptor, taken with
// pidfd_getfd. On a 16550 it also reads the chip's line and modem control
// registers, which show the format, a break and the lines as the wire has
// them.
// One line of key=value pairs; exit status 1 when the process holds no such
// port (the session has ended).
#include <asm/termbits.h>
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/io.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

namespace {

// The descriptor number under which pid holds path, or -1.
int FindFd(int pid, const std::string& path) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int found = -1;
  while (dirent* e = readdir(d)) {
    char target[256];
    const std::string link = dir + "/" + e->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (path == target) found = atoi(e->d_name);
  }
  closedir(d);
  return found;
}

// The I/O port base of a 16550 (sysfs "port", 0 for other drivers).
unsigned long UartBase(const std::string& path) {
  const std::string name = path.substr(path.rfind('/') + 1);
  FILE* f = fopen(("/sys/class/tty/" + name + "/port").c_str(), "r");
  if (f == nullptr) return 0;
  unsigned long base = 0;
  if (fscanf(f, "%lx", &base) != 1) base = 0;
  fclose(f);
  return base;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: probe PID DEVICE\n");
    return 2;
  }
  const int pid = atoi(argv[1]);
  const std::string path = argv[2];
  const int target = FindFd(pid, path);
  if (target < 0) {
    printf("held=0\n");
    return 1;
  }
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  const int fd = pidfd < 0 ? -1 : static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, target, 0));
  termios2 t{};
  int lines = 0, outq = 0;
  if (fd < 0 || ioctl(fd, TCGETS2, &t) != 0 || ioctl(fd, TIOCMGET, &lines) != 0 ||
      ioctl(fd, TIOCOUTQ, &outq) != 0) {
    printf("held=0 errno=%d\n", errno);
    return 1;
  }
  static const int kBits[] = {5, 6, 7, 8};
  printf("held=1 ispeed=%u ospeed=%u bits=%d parenb=%d parodd=%d cstopb=%d crtscts=%d", t.c_ispeed,
         t.c_ospeed, kBits[(t.c_cflag & CSIZE) / CS6], (t.c_cflag & PARENB) != 0,
         (t.c_cflag & PARODD) != 0, (t.c_cflag & CSTOPB) != 0, (t.c_cflag & CRTSCTS) != 0);
  printf(" ixon=%d ixoff=%d icanon=%d echo=%d isig=%d opost=%d icrnl=%d", (t.c_iflag & IXON) != 0,
         (t.c_iflag & IXOFF) != 0, (t.c_lflag & ICANON) != 0, (t.c_lflag & ECHO) != 0,
         (t.c_lflag & ISIG) != 0, (t.c_oflag & OPOST) != 0, (t.c_iflag & ICRNL) != 0);
  printf(" dtr=%d rts=%d outq=%d", (lines & TIOCM_DTR) != 0, (lines & TIOCM_RTS) != 0, outq);
  const unsigned long base = UartBase(path);
  if (base != 0 && ioperm(base, 8, 1) == 0) {
    const unsigned lcr = inb(base + 3), mcr = inb(base + 4);
    // The parity as a code: 0 none, 1 odd, 2 even, 3 mark, 4 space (the
    // enable, even and stick bits).
    static const int kParity[] = {1, 2, 3, 4};
    printf(" chip_bits=%u chip_parity=%d chip_stop=%d", 5 + (lcr & 0x03),
           (lcr & 0x08) != 0 ? kParity[(lcr >> 4) & 0x03] : 0, (lcr & 0x04) != 0 ? 2 : 1);
    printf(" chip_break=%d chip_dtr=%d chip_rts=%d", (lcr & 0x40) != 0, (mcr & 0x01) != 0,
           (mcr & 0x02) != 0);
  }
  printf("\n");
  return 0;
}
