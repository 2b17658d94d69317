#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "logger.h"
#include "net.h"
#include "relay.h"
#include "runstate.h"
#include "stop.h"
#include "sys.h"
#include "workers.h"

int main(int argc, char** argv) {
  OpenMissingStdStreams();
  std::vector<std::string> args = ProgramArgs(argc, argv);
  const std::string program = args.empty() ? "serialgate" : args[0];
  if (!args.empty()) args.erase(args.begin());
  FlagSet::Result parsed = commandLine.Parse(args);
  if (parsed.outcome != FlagSet::Outcome::kOk) {
    std::string out;
    if (!parsed.message.empty()) out = parsed.message + "\n";
    out += commandLine.Usage(program);
    WriteStderr(out.data(), out.size());
    return parsed.outcome == FlagSet::Outcome::kHelp ? 0 : 2;
  }

  NetInit();
  std::shared_ptr<Listener> listener;
  if (Err err = ListenTcp(*pListen, &listener)) Fatal(err.text);

  try {
    std::thread(ListenThread, listener).detach();
  } catch (const std::exception& e) {
    Fatal(e.what());
  }
  LogText("Start exchange data");
  SubscribeStopRequests();

  while (forever.load()) {
    int request;
    WaitStopRequest(&request);
    // This order matters: the listener finds the flag cleared when its
    // accept fails, and only then is the session told to end.
    forever.store(false);
    listener->Close();
    RequestSessionStop();
  }

  LogText("waiting others exit.");
  for (;;) {
    int64_t count = ThreadCount();
    if (count <= 0) break;
    // Done as soon as the last worker exits; a line for each full period.
    if (WaitThreadCount(0, pollPeriod) <= 0) break;
    Logf("waiting...%lld", static_cast<long long>(count));
  }
  LogText("Shutdown.");
  FlushLog();
  return 0;
}
