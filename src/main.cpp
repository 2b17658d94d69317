#include <string>
#include <vector>

#include "logger.h"
#include "net.h"
#include "relay.h"
#include "runstate.h"
#include "stop.h"
#include "sys.h"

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

  RelaySettings settings;
  settings.serial.name = *pPort;
  settings.serial.baud = *pBaud;
  settings.rfc2217 = *pRfc2217;
  if (Err err = StartWorker(ListenThread, listener, settings)) Fatal(err.text);
  LogText("Start exchange data");
  SubscribeStopRequests();

  while (forever.load()) {
    WaitStopRequest();
    RequestStop(*listener);
  }
  DrainWorkers();
  LogText("Shutdown.");
  FlushLog();
  return 0;
}
