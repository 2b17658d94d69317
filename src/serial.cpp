#include "serial.h"

#include "logger.h"
#include "runstate.h"

std::chrono::milliseconds serialReadTimeout = kReadTimeout;

std::shared_ptr<SerialPort> ConnectComm() {
  SerialConfig config;
  config.name = *pPort;
  config.baud = *pBaud;
  config.readTimeout = serialReadTimeout;
  std::shared_ptr<SerialPort> port;
  Err err = OpenSerial(config, &port);
  if (err) {
    LogText(err.text);
    return nullptr;
  }
  return port;
}
