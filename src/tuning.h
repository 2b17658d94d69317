// The time-outs, periods and sizes the relay and the stop sequence run with.
// What only one platform's driver calls need (the Windows serial twin's
// write slices, say) stays beside those calls. What tests shorten starts
// from these in the value main builds for every session (RelaySettings:
// the read time-outs, the wind-down, the TCP timers) or is an argument
// (DrainWorkers' period).
#ifndef SERIALGATE_TUNING_H_
#define SERIALGATE_TUNING_H_

#include <chrono>
#include <cstddef>

// A client read's deadline and a quiet device's read time-out: each ends in
// a log line ("timeout read tcp", "Serail->TCP 0 bytes") and reading goes on.
constexpr std::chrono::milliseconds kReadTimeout{600000};

// While the stop sequence waits for the workers, a "waiting..." line per
// period.
constexpr std::chrono::milliseconds kPollPeriod{1000};

// How often the modem lines are looked at where the system cannot be woken
// from a wait for their change: a change reaches an RFC 2217 client within
// this and the time the notification takes to send.
constexpr std::chrono::milliseconds kModemPoll{20};

// A telnet BRK holds the line in break this long: what tcsendbreak gives on
// Linux, long enough for any receiver to see a break (and for the magic
// SysRq key of a Linux console on the line).
constexpr std::chrono::milliseconds kBreakLength{250};

// After a stop request, how long a log that takes nothing (standard error
// nobody reads) is still waited for before its lines are dropped: the stop
// then ends well within 3 s.
constexpr std::chrono::milliseconds kLogStopGrace{1000};

// Bytes are logged in chunks of at most this many.
constexpr size_t kChunk = 256;
// A read takes whatever is waiting, up to this much, and passes it on in one
// write.
constexpr size_t kReadAhead = size_t{64} * 1024;
// While the device streams to the client, its chunk lines are held back
// until the pump is about to wait, or until this many are held: one log
// write then serves many reads rather than one each.
constexpr size_t kHeldLines = kReadAhead / kChunk;

// What RFC 2217's answers and notifications may queue for a client that
// does not read before the client is dropped, beyond what its socket holds.
constexpr size_t kOutboxLimit = kReadAhead;
// While a write to the device is held by flow control, the client's stream
// is still read, up to this much payload, so a command that releases the
// line is never stuck behind it; past it, reading the client waits.
constexpr size_t kHeldInputLimit = kReadAhead;

// How long, and how much, a client turned away may go on sending before its
// connection is closed anyway: the listener serves nobody meanwhile.
constexpr std::chrono::milliseconds kRejectDrain{1000};
constexpr size_t kRejectDrainBytes = size_t{256} * 1024;

// A failing accept (no descriptors left, say) fails again at once; the pause
// keeps that from becoming a busy loop that floods the log.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// A shared port (-clients above 1): what a client may fall behind the
// device before it is dropped, the larger of the two: a link that stalls
// for a moment loses nothing, one that stalls for good costs a bounded
// amount of memory and never slows the device or the others.
constexpr size_t kShareQueueMin = size_t{1} << 20;
constexpr int kShareQueueSeconds = 4;
// Whatever the line's speed says (-baud 4000000000 would ask for 1.6 GB a
// client): no client holds more than this.
constexpr size_t kShareQueueMax = size_t{16} << 20;

// A session's wind-down. After the client's end of stream the device's
// replies still reach the client until the exchange has been quiet for
// kReplyQuiet, and for no longer than kReplyLimit.
constexpr std::chrono::milliseconds kReplyQuiet{500};
constexpr std::chrono::milliseconds kReplyLimit{5000};
// While another client waits, the wind-down ends once the device has been
// quiet for this many byte times at the line's speed, and no less than
// kHandOverQuietMin: a reply in progress still arrives whole, but nobody
// waits half a second for a client that may only have closed. How often the
// wind-down looks for a waiting client meanwhile.
constexpr int kHandOverQuietBytes = 20;
constexpr std::chrono::milliseconds kHandOverQuietMin{10};
constexpr std::chrono::milliseconds kHandOverLook{10};
// A device that has taken no byte for this long is stalled.
constexpr std::chrono::milliseconds kStall{1000};
// How often a write to a device that takes nothing looks around (a stop, a
// client that left).
constexpr std::chrono::milliseconds kWriteCheck{200};
// Added to the time the baud rate needs to send what is queued.
constexpr std::chrono::milliseconds kDrainMargin{1000};

// Keep-alive on accepted connections: probes after 15 s idle, 15 s apart. A
// peer that stops answering is given up after 4 probes when idle, and when
// sent bytes stay unacknowledged for a minute: either way the port is free
// again well within 90 s.
constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kKeepAliveIntervalSeconds = 15;
constexpr int kKeepAliveProbes = 4;
constexpr int kUnackedTimeoutMs = 60000;

#endif  // SERIALGATE_TUNING_H_
