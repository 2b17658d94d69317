// The listener and session supervisor, and the two pumps of a session.
#ifndef SERIALGATE_RELAY_H_
#define SERIALGATE_RELAY_H_

#include <chrono>
#include <memory>

#include "net.h"
#include "serial.h"

// Read deadline of the network-to-serial pump, renewed before every read.
extern std::chrono::milliseconds tcpReadTimeout;

// The 25 bytes a client receives when the serial port cannot be opened.
extern const char kOpenFailureLine[];

// Worker "Listen": accepts clients one at a time and supervises each session.
void ListenThread(std::shared_ptr<Listener> listener);

// Worker "ReadComm": serial port to client.
void PortRead(std::shared_ptr<SerialPort> port, std::shared_ptr<Conn> conn);

// Worker "ReadTCP": client to serial port; ends the session.
void TcpRead(std::shared_ptr<Conn> conn, std::shared_ptr<SerialPort> port);

#endif  // SERIALGATE_RELAY_H_
