#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "allow.h"
#include "logger.h"
#include "net.h"
#include "netaddr.h"
#include "relay.h"
#include "runstate.h"
#include "serial.h"
#include "stop.h"
#include "sys.h"
#include "tuning.h"
#include "workers.h"

int main(int argc, char** argv) {
  OpenMissingStdStreams();
  std::vector<std::string> args = ProgramArgs(argc, argv);
  const std::string program = args.empty() ? "serialgate" : args[0];
  if (!args.empty()) args.erase(args.begin());
  std::vector<std::string> ignored;
  FlagSet::Result parsed = ParseCommandLine(args, &ignored);
  if (parsed.outcome != FlagSet::Outcome::kOk) {
    std::string out;
    if (!parsed.message.empty()) out = parsed.message + "\n";
    out += commandLine.Usage(program);
    WriteStderr(out.data(), out.size());
    return parsed.outcome == FlagSet::Outcome::kHelp ? 0 : 2;
  }
  if (*pVersion) {
    // What asked for it reads it: standard output, as Go programs print
    // their version.
    std::fputs("serialgate " SERIALGATE_VERSION "\n", stdout);
    std::fflush(stdout);
    return 0;
  }

  NetInit();
  std::vector<NetAddr> bind;
  ParseBindAddrs(*pBind, &bind);  // the command line accepted it
  std::shared_ptr<Listener> listener;
  if (Err err = ListenTcp(*pListen, bind, &listener)) Fatal(err.text);

  RelaySettings settings;
  settings.serial.name = *pPort;
  settings.serial.baud = *pBaud;
  settings.rfc2217 = *pRfc2217;
  settings.controlBatch = std::chrono::nanoseconds(*pControlBatch);
  settings.takeover = *pTakeover;
  settings.clients = *pClients;
  settings.hold = std::chrono::nanoseconds(*pHold);
  std::string why;
  ParseAllowList(*pAllow, &settings.allow, &why);  // the command line accepted it
  // What is served where, right after the line that says serving has
  // begun; made up before the listener starts, so that nothing but the log
  // lies between its start and the announcement.
  std::vector<std::string> announce = {
      "Start exchange data", StartText(SerialDevicePath(settings.serial.name), settings.serial.baud,
                                       settings.rfc2217, listener->Addrs())};
  for (const std::string& addr : listener->AddrsNotUp())
    announce.push_back(addr + " is not on this host yet; it will be served once it is");
  // After the lines about serving, which keep their places; and only once
  // the socket is open, so that a failure to open it stays the one line
  // that says why.
  const std::string ignoring = IgnoredText(ignored);
  if (!ignoring.empty()) announce.push_back(ignoring);
  // Subscribed before anything is announced: a stop request sent as soon
  // as the first line appears is a stop like any other, not the system's
  // default end of the process.
  SubscribeStopRequests();
  // The workers, all started from the listener, never take a stop signal:
  // it reaches this thread, which waits for it.
  struct Start {
    std::shared_ptr<Listener> listener;
    RelaySettings settings;
    Err err;
  } listen{listener, settings, Err{}};
  StartWithoutStopRequests(
      [](void* arg) {
        auto* s = static_cast<Start*>(arg);
        s->err = StartWorker(ListenThread, s->listener, s->settings);
      },
      &listen);
  if (listen.err) Fatal(listen.err.text);
  {
    LogBatch start;
    for (const std::string& line : announce) start.Add(line.data(), line.size());
  }
  // A stop is carried out only once the listener counts among the workers:
  // the drain waits for the count, and would otherwise end the process
  // around a listener that is still starting.
  WaitThreadsEntered(1);

  while (forever.load()) {
    WaitStopRequest();
    StopWaitingForLog(std::chrono::steady_clock::now() + kLogStopGrace);
    RequestStop(*listener);
  }
  DrainWorkers();
  LogText("Shutdown.");
  FlushLog();
  return 0;
}
