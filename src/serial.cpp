#include "serial.h"

#include "logger.h"

std::shared_ptr<SerialPort> ConnectComm(const SerialConfig& config) {
  std::shared_ptr<SerialPort> port;
  Err err = OpenSerial(config, &port);
  if (err) {
    LogText(SerialDevicePath(config.name) + ": " + err.text);
    return nullptr;
  }
  return port;
}
