// A simulated serial device on a pseudo-terminal: it echoes every byte it
// receives. Prints the device path, or runs a command with "{}" in its
// arguments replaced by the path:
//
//   simdev                                  # prints /dev/pts/N, echoes
//   simdev -- build/serialgate -port {}     # runs the bridge on it
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

volatile sig_atomic_t child = 0;
volatile sig_atomic_t stopping = 0;

// How long a wait may go on before it looks whether a stop came: a signal
// that lands just before a wait begins does not cut that wait short.
constexpr int kLookMs = 200;

void Forward(int sig) {
  if (child > 0) kill(child, sig);
  stopping = 1;
}

// Gives up on a stop request: the echo of a device nobody reads (the bridge
// ended, or never opened the port) must not hold the stop.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    if (stopping) return false;
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd pf = {fd, POLLOUT, 0};
        poll(&pf, 1, kLookMs);
        continue;
      }
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> command;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--") {
      for (int k = i + 1; k < argc; k++) command.push_back(argv[k]);
      break;
    }
    if (a == "-h" || a == "--help") {
      fprintf(stderr, "usage: %s [-- command args...]   ({} in args becomes the device path)\n",
              argv[0]);
      return 0;
    }
    fprintf(stderr, "%s: unknown argument %s\n", argv[0], argv[i]);
    return 2;
  }

  int master, slave;
  char name[256];
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    perror("openpty");
    return 1;
  }
  // The slave stays open here so the device does not hang up between two
  // sessions of the bridge; raw, so nothing is translated before the bridge
  // sets its own line settings.
  termios t;
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  // Never blocked inside a write: every wait is a poll that a stop can end.
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = Forward;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  if (command.empty()) {
    printf("%s\n", name);
    fflush(stdout);
  } else {
    std::vector<char*> args;
    std::vector<std::string> owned;
    owned.reserve(command.size());
    for (auto& a : command) {
      size_t at = a.find("{}");
      owned.push_back(at == std::string::npos ? a : a.substr(0, at) + name + a.substr(at + 2));
    }
    args.reserve(owned.size() + 1);
    for (auto& a : owned) args.push_back(&a[0]);
    args.push_back(nullptr);
    fprintf(stderr, "simulated device on %s (echo)\n", name);
    pid_t pid = fork();
    if (pid == 0) {
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      execvp(args[0], args.data());
      perror(args[0]);
      _exit(127);
    }
    child = pid;
  }

  char buf[4096];
  int status = 0;
  for (;;) {
    if (stopping && child <= 0) return 0;
    if (child > 0) {
      pid_t r = waitpid(child, &status, WNOHANG);
      if (r == child) break;
    }
    pollfd pf = {master, POLLIN, 0};
    int k = poll(&pf, 1, kLookMs);
    if (k <= 0) continue;
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      WriteAll(master, buf, static_cast<size_t>(n));
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      usleep(100000);  // slave side closed for a moment
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
