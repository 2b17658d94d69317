#include "journal.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <system_error>
#include <vector>

#include "journalfile.h"
#include "logger.h"
#include "stop.h"
#include "sys.h"

const char* const kJournalReader =
    R"py(python3 -c 'import re,sys;E={b"\\":b"\\",b"t":b"\t",b"r":b"\r",b"\n":b""};)py"
    R"py([sys.stdout.buffer.write(re.sub(rb"(?s)\\(x..|.)",lambda m:E[m[1]] if m[1] in E else )py"
    R"py(bytes([int(m[1][1:],16)]),r)) for d,t,k,r in (l.split(b" ",3) for l in sys.stdin.buffer) )py"
    R"py(if k==b"<"]')py";

namespace {

constexpr size_t kStampLen = 26;  // "2027/01/01 00:56:11.123456"

// Formatting the local time costs more than escaping a line; the writer
// keeps the text of the last second it stamped.
class StampCache {
 public:
  void Append(WallTime t, std::string* out) {
    const auto micros = std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch());
    const auto secs = std::chrono::floor<std::chrono::seconds>(micros);
    const auto second = static_cast<std::time_t>(secs.count());
    if (!valid_ || second != second_) {
      std::tm tm{};
      if (!LocalTime(second, &tm)) std::memset(&tm, 0, sizeof tm);
      const int n =
          std::snprintf(text_, sizeof text_, "%04d/%02d/%02d %02d:%02d:%02d.", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      len_ = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof text_ - 1);
      second_ = second;
      valid_ = true;
    }
    out->append(text_, len_);
    auto frac = static_cast<unsigned>((micros - secs).count());
    char digits[6];
    for (int i = 5; i >= 0; i--) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    out->append(digits, sizeof digits);
  }

 private:
  bool valid_ = false;
  std::time_t second_ = 0;
  char text_[48];
  size_t len_ = 0;
};

bool Plain(unsigned char c) { return c >= 0x20 && c <= 0x7e && c != '\\'; }

void Escape(const char* data, size_t len, bool space, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  const char* p = data;
  const char* end = data + len;
  while (p < end) {
    // Most of a console is plain text: runs of it are copied whole.
    const char* run = p;
    while (p < end && Plain(static_cast<unsigned char>(*p)) && !(space && *p == ' ')) p++;
    out->append(run, static_cast<size_t>(p - run));
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p++);
    if (c == '\\') {
      out->append("\\\\", 2);
    } else if (c == '\t') {
      out->append("\\t", 2);
    } else if (c == '\r') {
      out->append("\\r", 2);
    } else {
      const char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      out->append(esc, sizeof esc);
    }
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The inverse of Escape, accepting only what it writes. A lone backslash
// at the end sets *cut where cut is given, and is an error elsewhere.
Err Unescape(const char* text, size_t len, bool space, std::string* out, bool* cut) {
  if (cut != nullptr) *cut = false;
  for (size_t i = 0; i < len; i++) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c != '\\') {
      if (!Plain(c) || (space && c == ' '))
        return MakeErr("byte " + std::to_string(c) + " at " + std::to_string(i) +
                       " is not escaped");
      out->push_back(static_cast<char>(c));
      continue;
    }
    if (i + 1 == len) {
      if (cut == nullptr) return MakeErr("a lone \\ at the end");
      *cut = true;
      return Err{};
    }
    const char e = text[++i];
    if (e == '\\') {
      out->push_back('\\');
    } else if (e == 't') {
      out->push_back('\t');
    } else if (e == 'r') {
      out->push_back('\r');
    } else if (e == 'x' && i + 2 < len && HexDigit(text[i + 1]) >= 0 &&
               HexDigit(text[i + 2]) >= 0) {
      const auto v = static_cast<unsigned char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      if ((Plain(v) && !(space && v == ' ')) || v == '\\' || v == '\t' || v == '\r')
        return MakeErr("\\x" + std::string(text + i + 1, 2) + " at " + std::to_string(i - 1) +
                       " is written otherwise");
      out->push_back(static_cast<char>(v));
      i += 2;
    } else {
      return MakeErr("no such escape at " + std::to_string(i - 1));
    }
  }
  return Err{};
}

bool Digits(const std::string& s, size_t at, size_t n, int* value) {
  int v = 0;
  for (size_t i = at; i < at + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *value = v;
  return true;
}

Err ParseStamp(const std::string& line, WallTime* out) {
  // "YYYY/MM/DD HH:MM:SS.uuuuuu"
  int year, mon, day, hour, min, sec, micros;
  if (line.size() < kStampLen || !Digits(line, 0, 4, &year) || line[4] != '/' ||
      !Digits(line, 5, 2, &mon) || line[7] != '/' || !Digits(line, 8, 2, &day) || line[10] != ' ' ||
      !Digits(line, 11, 2, &hour) || line[13] != ':' || !Digits(line, 14, 2, &min) ||
      line[16] != ':' || !Digits(line, 17, 2, &sec) || line[19] != '.' ||
      !Digits(line, 20, 6, &micros)) {
    return MakeErr("no time stamp");
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  const WallTime stamp =
      std::chrono::system_clock::from_time_t(t) + std::chrono::microseconds(micros);
  // A date that does not exist (02/30, 25:00) comes back as another one;
  // so does a failed conversion, whose -1 is also a second of 1969.
  if (FormatJournalStamp(stamp) != line.substr(0, kStampLen))
    return MakeErr("not a time: " + line.substr(0, kStampLen));
  *out = stamp;
  return Err{};
}

}  // namespace

std::string FormatJournalStamp(WallTime t) {
  StampCache cache;
  std::string out;
  cache.Append(t, &out);
  return out;
}

void EscapeJournalBytes(const char* data, size_t len, std::string* out) {
  Escape(data, len, false, out);
}

namespace {

void AppendLine(const JournalRecord& r, StampCache* stamps, std::string* out) {
  stamps->Append(r.stamp, out);
  const char head[3] = {' ', static_cast<char>(r.kind), ' '};
  out->append(head, sizeof head);
  if (r.kind == RecordKind::kClient) {
    // The address ends at a space: one inside it is escaped.
    Escape(r.addr.data(), r.addr.size(), true, out);
    out->push_back(' ');
  }
  Escape(r.bytes.data(), r.bytes.size(), false, out);
  if (!r.newline && r.kind != RecordKind::kEvent) out->push_back('\\');
  out->push_back('\n');
}

}  // namespace

void AppendJournalLine(const JournalRecord& record, std::string* out) {
  StampCache stamps;
  AppendLine(record, &stamps, out);
}

Err ParseJournalLine(const std::string& text, JournalRecord* out) {
  std::string line = text;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  JournalRecord r;
  if (Err err = ParseStamp(line, &r.stamp)) return err;
  if (line.size() < kStampLen + 3 || line[kStampLen] != ' ' || line[kStampLen + 2] != ' ')
    return MakeErr("no kind after the stamp");
  const char kind = line[kStampLen + 1];
  if (kind != '<' && kind != '>' && kind != '=')
    return MakeErr(std::string("no such kind: ") + kind);
  r.kind = static_cast<RecordKind>(kind);
  size_t at = kStampLen + 3;
  if (r.kind == RecordKind::kClient) {
    const size_t space = line.find(' ', at);
    if (space == std::string::npos || space == at) return MakeErr("no client address");
    if (Err err = Unescape(line.data() + at, space - at, true, &r.addr, nullptr))
      return MakeErr("address: " + err.text);
    at = space + 1;
  }
  bool cut = false;
  if (Err err = Unescape(line.data() + at, line.size() - at, false, &r.bytes,
                         r.kind == RecordKind::kEvent ? nullptr : &cut)) {
    return err;
  }
  r.newline = !cut;
  *out = std::move(r);
  return Err{};
}

RecordCutter::RecordCutter(Emit emit, std::chrono::milliseconds quiet, size_t bound)
    : emit_(std::move(emit)), quiet_(quiet), bound_(std::max<size_t>(bound, 1)) {}

void RecordCutter::Cut(const char* data, size_t len, bool newline) {
  emit_(pendingStamp_, data, len, newline);
  pending_.clear();
}

void RecordCutter::Feed(const char* data, size_t len, SteadyTime steadyNow, WallTime wallNow) {
  // Bytes after a quiet start a record of their own, whether or not a
  // Tick came in between.
  Tick(steadyNow);
  if (len == 0) return;
  lastByte_ = steadyNow;
  const char* p = data;
  const char* end = data + len;
  while (p < end) {
    if (pending_.size() == bound_) {
      // A full record waits for its next byte: a line feed still ends it.
      const bool newline = *p == '\n';
      if (newline) p++;
      Cut(pending_.data(), pending_.size(), newline);
      continue;
    }
    if (pending_.empty()) pendingStamp_ = wallNow;
    const size_t take = std::min(bound_ - pending_.size(), static_cast<size_t>(end - p));
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', take));
    if (nl == nullptr) {
      pending_.append(p, take);
      p += take;
      continue;
    }
    if (pending_.empty()) {
      emit_(wallNow, p, static_cast<size_t>(nl - p), true);
    } else {
      pending_.append(p, static_cast<size_t>(nl - p));
      Cut(pending_.data(), pending_.size(), true);
    }
    p = nl + 1;
  }
}

void RecordCutter::Tick(SteadyTime now) {
  if (!pending_.empty() && now - lastByte_ >= quiet_) Cut(pending_.data(), pending_.size(), false);
}

SteadyTime RecordCutter::Deadline() const {
  return pending_.empty() ? SteadyTime::max() : lastByte_ + quiet_;
}

void RecordCutter::Flush() {
  if (!pending_.empty()) Cut(pending_.data(), pending_.size(), false);
}

namespace {

// What a queued record costs against the queue's bound beside its bytes:
// a flood of tiny records must not hold unbounded memory either.
constexpr size_t kEntryCost = 64;
// The writer hands the file this much at a time (or what is queued).
constexpr size_t kWriteChunk = size_t{64} << 10;

struct Entry {
  enum class Type { kRecord, kDropped, kReopen } type = Type::kRecord;
  JournalRecord record;
  size_t cost = 0;  // against the queue's bound
  // kDropped: what the records dropped here held.
  uint64_t droppedBytes = 0;
  uint64_t droppedEvents = 0;
};

// The device's and the clients' bytes, and the events, of a stretch of
// records.
struct Count {
  uint64_t bytes = 0;
  uint64_t events = 0;
  void Add(const JournalRecord& r) {
    if (r.kind == RecordKind::kEvent) {
      events++;
    } else {
      bytes += r.bytes.size();
    }
  }
  bool Any() const { return bytes > 0 || events > 0; }
};

std::string LostText(uint64_t bytes, uint64_t events) {
  std::string text = std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  if (events > 0) text += " and " + std::to_string(events) + (events == 1 ? " event" : " events");
  return text + " could not be written";
}

}  // namespace

struct Journal::State {
  JournalSettings settings;
  std::mutex mu;
  std::condition_variable work;      // the writer waits for records, or the close
  std::condition_variable progress;  // Flush and Close wait for the writer
  std::deque<Entry> queue;
  bool writerWaiting = false;
  bool inWrite = false;   // the writer is inside a write to the file
  size_t queued = 0;      // the cost of what is queued or being written
  Count held;             // queued or being written
  Count unreported;       // dropped; its event not written yet
  uint64_t appended = 0;  // entries ever queued
  uint64_t finished = 0;  // entries written, or given up
  bool closed = false;    // Close was called: nothing more is taken
  bool closing = false;
  SteadyTime closeBy;
  bool ended = false;      // the writer has ended
  bool abandoned = false;  // Close stopped waiting for a writer stuck in a write

  // Queues e under lock and wakes the writer if it waits, letting go of the
  // lock first.
  void Push(Entry e, std::unique_lock<std::mutex>& lock) {
    queue.push_back(std::move(e));
    appended++;
    if (!writerWaiting) return;
    writerWaiting = false;
    lock.unlock();
    work.notify_one();
  }
  bool lossLogged = false;
  JournalFile file;  // the writer's once it runs
};

namespace {

using State = Journal::State;

// The writer thread's side: the queue's records as lines, in chunks.
class Writer {
 public:
  explicit Writer(State& s) : s_(s) {}

  void Run() {
    std::deque<Entry> work;
    std::unique_lock<std::mutex> lock(s_.mu);
    for (;;) {
      s_.writerWaiting = true;
      s_.work.wait(lock, [&] { return !s_.queue.empty() || s_.closing; });
      s_.writerWaiting = false;
      if (s_.queue.empty() || s_.abandoned) break;
      work.swap(s_.queue);
      lock.unlock();
      const bool ok = WriteEntries(work);
      work.clear();
      lock.lock();
      if (!ok) {
        GiveUp(lock);
        break;
      }
    }
    lock.unlock();
    s_.file.Close();
    lock.lock();
    s_.ended = true;
    s_.progress.notify_all();
  }

 private:
  // What a line of the chunk stands for in the queue's accounts.
  struct Mark {
    size_t end = 0;  // in out_
    uint64_t entries = 0;
    size_t cost = 0;
    Count held;
    Count reported;
    std::string log;  // logged once the line is written
  };

  // Writes the entries in order; false when writing was given up.
  bool WriteEntries(const std::deque<Entry>& work) {
    for (const Entry& e : work) {
      Mark m;
      m.entries = 1;
      switch (e.type) {
        case Entry::Type::kRecord:
          line_.clear();
          AppendLine(e.record, &stamps_, &line_);
          m.cost = e.cost;
          m.held.Add(e.record);
          if (!Fit(line_.size())) return false;
          Add(line_, std::move(m));
          break;
        case Entry::Type::kDropped: {
          const std::string lost = LostText(e.droppedBytes, e.droppedEvents);
          m.reported.bytes = e.droppedBytes;
          m.reported.events = e.droppedEvents;
          m.log = "Journal " + s_.settings.path + ": " + lost;
          AddEvent("journal: " + lost, std::move(m));
          break;
        }
        case Entry::Type::kReopen:
          // What came before goes to the file that is open now.
          if (!WriteOut()) return false;
          Reopen(std::move(m));
          break;
      }
      if (out_.size() >= kWriteChunk && !WriteOut()) return false;
    }
    return WriteOut();
  }

  void Add(const std::string& line, Mark m) {
    out_ += line;
    m.end = out_.size();
    marks_.push_back(std::move(m));
  }

  void AddEvent(const std::string& text) { AddEvent(text, Mark()); }
  void AddEvent(const std::string& text, Mark m) {
    JournalRecord r;
    r.stamp = std::chrono::system_clock::now();
    r.bytes = text;
    event_.clear();
    AppendLine(r, &stamps_, &event_);
    Add(event_, std::move(m));
  }

  // Makes room for a record's line of len bytes: past the bound, the chunk
  // so far is written and the file turned over. The record that did not
  // fit then begins the new file whatever its size, so that one larger
  // than the bound is written all the same; a file that holds nothing yet
  // is not turned over. False when writing was given up.
  bool Fit(size_t len) {
    const uint64_t max = s_.settings.maxBytes;
    const uint64_t size = s_.file.Size() + (out_.size() - written_);
    if (max == 0 || size == 0 || size + len <= max) return true;
    if (!WriteOut()) return false;
    Rotate();
    return true;
  }

  void Rotate() {
    const SteadyTime now = std::chrono::steady_clock::now();
    if (now < retryRotateAt_) return;
    const std::string& path = s_.settings.path;
    Err err;
    if (!renamed_) err = RenameJournalFile(path, path + ".1");
    if (!err) {
      // From here on the open file is path.1: should a new one not open,
      // records go on there, and the next turn only opens.
      renamed_ = true;
      JournalFile next;
      err = next.Open(path, s_.settings.anyKind);
      if (!err) {
        s_.file.Swap(next);
        renamed_ = false;
        if (rotateFailing_) LogText("Journal " + path + ": rotated again");
        rotateFailing_ = false;
        AddEvent("journal rotated");
        return;
      }
    }
    // Tried again after a pause; said once.
    retryRotateAt_ = now + s_.settings.retryPause;
    if (rotateFailing_) return;
    rotateFailing_ = true;
    LogText(err.text + "; the journal goes on past its bound");
    AddEvent("journal could not be rotated");
  }

  void Reopen(Mark m) {
    JournalFile next;
    if (Err err = next.Open(s_.settings.path, s_.settings.anyKind)) {
      LogText(err.text + "; the journal goes on in the file it had open");
      AddEvent("journal could not be reopened", std::move(m));
      return;
    }
    s_.file.Swap(next);
    renamed_ = false;
    AddEvent("journal reopened", std::move(m));
  }

  // Writes the chunk, waiting out a disk that fails until it takes it;
  // false when the close's deadline came first (or Close stopped waiting).
  bool WriteOut() {
    while (written_ < out_.size()) {
      {
        std::lock_guard<std::mutex> lock(s_.mu);
        if (s_.abandoned) return false;
        s_.inWrite = true;
        if (s_.closing) s_.progress.notify_all();
      }
      size_t done = 0;
      const Err err = s_.file.Write(out_.data() + written_, out_.size() - written_, &done);
      written_ += done;
      Commit();
      if (!err) break;
      if (!failing_) {
        failing_ = true;
        LogText(err.text + "; the journal keeps its records and tries again");
      }
      if (!PauseAfterFailure()) {
        TruncatePartial();
        return false;
      }
    }
    if (failing_) {
      failing_ = false;
      LogText("Journal " + s_.settings.path + ": writing again");
    }
    out_.clear();
    written_ = 0;
    lineStart_ = 0;
    return true;
  }

  // Takes the lines written whole off the accounts.
  void Commit() {
    uint64_t entries = 0;
    size_t cost = 0;
    Count held;
    Count reported;
    std::vector<std::string> logs;
    size_t n = 0;
    for (; n < marks_.size() && marks_[n].end <= written_; n++) {
      Mark& m = marks_[n];
      entries += m.entries;
      cost += m.cost;
      held.bytes += m.held.bytes;
      held.events += m.held.events;
      reported.bytes += m.reported.bytes;
      reported.events += m.reported.events;
      if (!m.log.empty()) logs.push_back(std::move(m.log));
      lineStart_ = m.end;
    }
    marks_.erase(marks_.begin(), marks_.begin() + static_cast<std::ptrdiff_t>(n));
    {
      std::lock_guard<std::mutex> lock(s_.mu);
      s_.inWrite = false;
      s_.queued -= cost;
      s_.held.bytes -= held.bytes;
      s_.held.events -= held.events;
      s_.unreported.bytes -= reported.bytes;
      s_.unreported.events -= reported.events;
      s_.finished += entries;
    }
    if (entries > 0) s_.progress.notify_all();
    for (const std::string& line : logs) LogText(line);
  }

  // After a failed write: true once it is time to try again, false when
  // the close's deadline has come instead. Records queue up meanwhile.
  bool PauseAfterFailure() {
    const SteadyTime retry = std::chrono::steady_clock::now() + s_.settings.retryPause;
    std::unique_lock<std::mutex> lock(s_.mu);
    for (;;) {
      const SteadyTime now = std::chrono::steady_clock::now();
      if (s_.abandoned || (s_.closing && now >= s_.closeBy)) return false;
      if (now >= retry) return true;
      s_.work.wait_until(lock, s_.closing ? std::min(retry, s_.closeBy) : retry);
    }
  }

  // Cuts off the part of a line written before writing was given up: it
  // would run into whatever is appended to the file next.
  void TruncatePartial() {
    if (written_ == lineStart_) return;
    const uint64_t partial = written_ - lineStart_;
    if (s_.file.Size() >= partial) s_.file.Truncate(s_.file.Size() - partial);
  }

  // Past the close's deadline: whatever was not written is counted in the
  // log, the one place left to tell of it.
  void GiveUp(std::unique_lock<std::mutex>& lock) {
    s_.queue.clear();
    s_.finished = s_.appended;
    s_.queued = 0;
    const Count lost{s_.held.bytes + s_.unreported.bytes, s_.held.events + s_.unreported.events};
    s_.held = Count{};
    s_.unreported = Count{};
    const bool log = !s_.lossLogged && lost.Any();
    s_.lossLogged = true;
    s_.progress.notify_all();
    if (log) {
      lock.unlock();
      LogText("Journal " + s_.settings.path + ": " + LostText(lost.bytes, lost.events));
      lock.lock();
    }
  }

  State& s_;
  StampCache stamps_;
  std::string line_;
  std::string event_;
  std::string out_;          // the chunk
  size_t written_ = 0;       // of out_
  size_t lineStart_ = 0;     // in out_: where the first line not written whole begins
  std::vector<Mark> marks_;  // the lines of out_ not written whole
  bool failing_ = false;
  bool renamed_ = false;  // the open file was renamed to path.1
  bool rotateFailing_ = false;
  SteadyTime retryRotateAt_;
};

struct StartArgs {
  std::shared_ptr<State> state;
  std::thread* thread;
  bool started = false;
};

}  // namespace

Err Journal::Open(const JournalSettings& settings, std::unique_ptr<Journal>* out) {
  auto state = std::make_shared<State>();
  state->settings = settings;
  if (Err err = state->file.Open(settings.path, settings.anyKind)) return err;
  std::unique_ptr<Journal> journal(new Journal(state));
  JournalRecord opened;
  opened.stamp = std::chrono::system_clock::now();
  opened.bytes = "journal opened";
  journal->Append(std::move(opened));
  // The writer, like every thread, leaves the stop requests to the thread
  // that waits for them.
  StartArgs args{state, &journal->writer_};
  StartWithoutStopRequests(
      [](void* arg) {
        auto* a = static_cast<StartArgs*>(arg);
        try {
          std::shared_ptr<State> s = a->state;
          *a->thread = std::thread([s] { Writer(*s).Run(); });
          a->started = true;
        } catch (const std::system_error&) {
          a->started = false;
        }
      },
      &args);
  if (!args.started) {
    std::lock_guard<std::mutex> lock(state->mu);
    state->closed = true;
    return MakeErr("Journal " + settings.path + ": no thread to write it");
  }
  *out = std::move(journal);
  return Err{};
}

Journal::~Journal() { Close(std::chrono::steady_clock::now() + kJournalCloseGrace); }

void Journal::Append(JournalRecord record) {
  State& s = *state_;
  Entry e;
  e.cost = record.bytes.size() + record.addr.size() + kEntryCost;
  e.record = std::move(record);
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.closed) return;
  // A record larger than the bound still goes, alone.
  if (s.queued > 0 && s.queued + e.cost > s.settings.queueLimit) {
    // Counted where it would have stood: beside the drops just before it,
    // or in a new mark after the last record queued.
    if (s.queue.empty() || s.queue.back().type != Entry::Type::kDropped) {
      Entry mark;
      mark.type = Entry::Type::kDropped;
      s.queue.push_back(std::move(mark));
      s.appended++;
    }
    Entry& mark = s.queue.back();
    Count c;
    c.Add(e.record);
    mark.droppedBytes += c.bytes;
    mark.droppedEvents += c.events;
    s.unreported.bytes += c.bytes;
    s.unreported.events += c.events;
    return;
  }
  s.held.Add(e.record);
  s.queued += e.cost;
  s.Push(std::move(e), lock);
}

void Journal::Device(WallTime stamp, const char* data, size_t len, bool newline) {
  JournalRecord r;
  r.stamp = stamp;
  r.kind = RecordKind::kDevice;
  r.bytes.assign(data, len);
  r.newline = newline;
  Append(std::move(r));
}

void Journal::Client(WallTime stamp, const std::string& addr, const char* data, size_t len,
                     bool newline) {
  JournalRecord r;
  r.stamp = stamp;
  r.kind = RecordKind::kClient;
  r.addr = addr;
  r.bytes.assign(data, len);
  r.newline = newline;
  Append(std::move(r));
}

void Journal::Event(WallTime stamp, const std::string& text) {
  JournalRecord r;
  r.stamp = stamp;
  r.kind = RecordKind::kEvent;
  r.bytes = text;
  Append(std::move(r));
}

void Journal::Reopen() {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.closed) return;
  // Reopens asked for in a row are one.
  if (!s.queue.empty() && s.queue.back().type == Entry::Type::kReopen) return;
  Entry e;
  e.type = Entry::Type::kReopen;
  s.Push(std::move(e), lock);
}

bool Journal::Flush(SteadyTime deadline) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mu);
  const uint64_t target = s.appended;
  return s.progress.wait_until(lock, deadline, [&] { return s.finished >= target || s.ended; });
}

void Journal::Close(SteadyTime deadline) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.closed && !writer_.joinable()) return;
  s.closed = true;
  if (!s.closing) {
    s.closing = true;
    s.closeBy = deadline;
  }
  s.work.notify_all();
  // Past the deadline a writer that is not inside a write ends at once; one
  // that is may stay there for as long as the disk wants.
  s.progress.wait_until(lock, deadline, [&] { return s.ended; });
  s.progress.wait(lock, [&] { return s.ended || s.inWrite; });
  if (s.ended) {
    lock.unlock();
    if (writer_.joinable()) writer_.join();
    return;
  }
  s.abandoned = true;
  const Count lost{s.held.bytes + s.unreported.bytes, s.held.events + s.unreported.events};
  const bool log = !s.lossLogged && lost.Any();
  s.lossLogged = true;
  lock.unlock();
  if (log) LogText("Journal " + s.settings.path + ": " + LostText(lost.bytes, lost.events));
  writer_.detach();
}
