// The console journal: what the device sent, what clients sent and what
// happened to the line, kept in a text file whether or not anybody is
// connected, one record a line, so that less and grep show a console log
// and the device's bytes can be had back exactly (the notes in
// parentheses are not part of the file):
//
//   2027/01/01 00:56:11.123456 = journal opened
//   2027/01/01 00:56:11.200417 < U-Boot 2024.01\r
//   2027/01/01 00:56:12.000981 < Hit any key to stop autoboot:  2 \   (a quiet)
//   2027/01/01 00:56:12.401774 > 192.0.2.7:51234 \x03\   (Ctrl+C, typed)
//
// A record is its stamp (local time, as the log's, with microseconds), a
// space, its kind ('<' bytes from the device, '>' bytes from a client, '='
// an event), a space, for a client its address and port and a space, then
// its text, and the line feed that ends every line of the file. The text is
// the bytes escaped: a printable ASCII byte (0x20 to 0x7e) stands for
// itself except the backslash, written "\\"; a tab is "\t", a carriage
// return "\r"; every other byte is "\x" and two lowercase hex digits. A
// device's or a client's bytes become records at each line feed, which the
// record leaves out (the line's own line feed stands for it), and
// otherwise after a quiet or at a size bound (RecordCutter); such a record,
// which no line feed ended, ends in a lone "\". So every line feed in the
// bytes is a record's end, and reading the records back in order gives the
// bytes exactly: kJournalReader is a command that does it.
//
// Events the journal writes itself, stamped when they are written:
// "journal opened", "journal reopened", "journal rotated" (the first line
// of the file begun after PATH.1), "journal could not be rotated" and
// "journal could not be reopened" (the log says why), and where records
// could not be written, "journal: N bytes could not be written" (N counts
// the device's and the clients' bytes; "journal: N bytes and M events
// could not be written" where events were lost too).
#ifndef SERIALGATE_JOURNAL_H_
#define SERIALGATE_JOURNAL_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "err.h"

using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

// After this long without a byte, a device's bytes that no line feed ended
// yet become a record: a prompt is in the journal while it waits.
constexpr std::chrono::milliseconds kJournalQuiet{100};
// A record holds at most this many bytes: a binary stream still makes
// lines that less and grep can take.
constexpr size_t kJournalRecordBound = 4096;
// What the journal holds in memory for a disk that does not take it
// (stalled, full); past it records are dropped and counted.
constexpr size_t kJournalQueueLimit = size_t{4} << 20;
// The size past which the journal turns over to PATH.1.
constexpr uint64_t kJournalMaxBytes = uint64_t{64} << 20;
// After a write that failed, how long the journal waits before it tries
// again; the records stay queued meanwhile.
constexpr std::chrono::milliseconds kJournalRetryPause{1000};
// How long the journal's end waits for a disk that takes nothing.
constexpr std::chrono::milliseconds kJournalCloseGrace{2000};

enum class RecordKind : char { kDevice = '<', kClient = '>', kEvent = '=' };

struct JournalRecord {
  WallTime stamp;
  RecordKind kind = RecordKind::kEvent;
  // A client's address and port ("192.0.2.7:51234", "[2001:db8::1]:51234");
  // only for kClient, never empty there.
  std::string addr;
  // The bytes, or an event's text.
  std::string bytes;
  // A line feed ended the bytes (not in bytes); false for a record cut
  // after a quiet or at the bound. Always true for an event.
  bool newline = true;
};

// "2027/01/01 00:56:11.123456" for t in local time; the microseconds are
// t's, rounded down.
std::string FormatJournalStamp(WallTime t);

// Appends the escaped bytes (see the top of this file) to out.
void EscapeJournalBytes(const char* data, size_t len, std::string* out);

// Appends the record's line to out, its line feed included. A line feed
// inside the bytes is escaped like any other control byte.
void AppendJournalLine(const JournalRecord& record, std::string* out);

// Reads one line back (its line feed may be there or not): the stamp as
// the local time it names (an hour that the clock went through twice is
// taken as the system takes it), the kind, the address, the bytes and
// whether a line feed ended them. Only what AppendJournalLine writes is
// accepted: an escape it does not write (an uppercase digit, "\x41" for
// "A", "\n") is an error, so that a line read and written again is the
// same line.
Err ParseJournalLine(const std::string& line, JournalRecord* out);

// A reader's one-liner (python3) that reads a journal on standard input
// and writes its device's bytes, exactly, to standard output.
extern const char* const kJournalReader;

// Cuts a stream of bytes (the device's, or one client's) into records: at
// each line feed, after a quiet since the last byte, and at the bound; a
// line feed that comes right after a bound's worth of bytes still ends
// that record. A record is stamped with the time its first byte was read.
// Time passes only through the calls: the reader calls Tick once
// Deadline() has come while no bytes arrive. Not for several threads.
class RecordCutter {
 public:
  // The record's first byte's time, its bytes (valid for the call only)
  // and whether a line feed ended it.
  using Emit = std::function<void(WallTime stamp, const char* data, size_t len, bool newline)>;

  explicit RecordCutter(Emit emit, std::chrono::milliseconds quiet = kJournalQuiet,
                        size_t bound = kJournalRecordBound);

  // Bytes read at the moment (steady, wall).
  void Feed(const char* data, size_t len, SteadyTime steadyNow, WallTime wallNow);
  // Cuts the bytes waiting for a line feed if the quiet has passed.
  void Tick(SteadyTime now);
  // When Tick would cut; SteadyTime::max() while nothing waits.
  SteadyTime Deadline() const;
  // Cuts whatever waits, quiet or not (the stream ends).
  void Flush();

 private:
  void Cut(const char* data, size_t len, bool newline);

  Emit emit_;
  std::chrono::milliseconds quiet_;
  size_t bound_;
  std::string pending_;
  WallTime pendingStamp_;
  SteadyTime lastByte_;
};

struct JournalSettings {
  std::string path;
  // The size past which the file turns over to path.1; 0: no bound.
  uint64_t maxBytes = kJournalMaxBytes;
  // Records (bytes and events, a few dozen bytes each besides) held for
  // the disk at most; past it they are dropped and counted.
  size_t queueLimit = kJournalQueueLimit;
  std::chrono::milliseconds retryPause = kJournalRetryPause;
  // Tests only: a pipe or a device at path (/dev/full) is taken too.
  bool anyKind = false;
};

// The journal's file and the thread that writes it. The calls never wait
// for the disk: records go to a queue, bounded by queueLimit (a record
// larger than that still goes when nothing else is queued), that a thread
// of the journal's own writes out in large writes. A write that
// fails (a full disk) keeps the records queued and is tried again after
// retryPause; it is logged once, and so is the return of writing. What does
// not fit in the queue meanwhile is dropped and counted, and where it
// would have stood, once writing works again, an event tells how many
// bytes it held ("journal: N bytes could not be written"), with a log line
// that says the same of the path. Every call may come from any thread;
// each thread's records keep their order.
//
// Past maxBytes the file is renamed to path.1 (replacing an older one) and
// a new one is begun with "journal rotated" and the record that did not
// fit: a record is never split between the two.
class Journal {
 public:
  // Opens settings.path (see JournalFile::Open: created 0640, never
  // through a symbolic link) and starts writing, with "journal opened"
  // first. An error names the path.
  static Err Open(const JournalSettings& settings, std::unique_ptr<Journal>* out);
  // Close(now + kJournalCloseGrace).
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  void Device(WallTime stamp, const char* data, size_t len, bool newline);
  void Client(WallTime stamp, const std::string& addr, const char* data, size_t len, bool newline);
  void Event(WallTime stamp, const std::string& text);
  void Append(JournalRecord record);

  // Closes the file and opens it again by its name, for a file moved away
  // (logrotate): what was appended before the call goes to the old file,
  // what comes after to the new one, after "journal reopened". Where the
  // name cannot be opened, the journal logs why and writes on to the file
  // it has. Returns at once, but takes a lock: not for a signal handler.
  void Reopen();

  // Waits until everything appended before the call has been written (or
  // dropped and counted); false if deadline came first.
  bool Flush(SteadyTime deadline);

  // Writes what is queued and closes the file. A disk that takes nothing
  // is waited for until deadline; then what was not written is counted in
  // the log (a write under way then, which may yet finish, counted with
  // it). Later calls are ignored, and so are records appended after.
  void Close(SteadyTime deadline);

  // What the writer thread shares (journal.cpp).
  struct State;

 private:
  explicit Journal(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Shared with the writer thread, which a disk that never returns from a
  // write may keep past Close.
  std::shared_ptr<State> state_;
  std::thread writer_;
};

#endif  // SERIALGATE_JOURNAL_H_
