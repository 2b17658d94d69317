#include "session.h"

#include <algorithm>

#include "fanout.h"
#include "lineowner.h"
#include "runstate.h"
#include "winddown.h"

const char kToClientLine[] = "Serail->TCP %d bytes";
const char kToDeviceLine[] = "TCP->Serial %d bytes";

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

void AddTaken(LogBatch& batch, const char* format, size_t taken) {
  for (size_t at = 0; at < taken; at += kChunk) {
    batch.Addf(format, static_cast<int>(std::min(kChunk, taken - at)));
  }
}

std::string UnreadAnswersLine(const std::string& client, size_t queued) {
  return "Client " + client + " dropped: it does not read its answers, " + std::to_string(queued) +
         " bytes queued";
}

Client::Client(std::shared_ptr<Conn> c, bool rfc2217, bool q)
    : conn(std::move(c)),
      name(conn->RemoteAddr()),
      codec(rfc2217 ? std::make_unique<ComSession>() : nullptr),
      queued(q) {}

Session::Session(const RelaySettings& s, std::shared_ptr<SerialPort> p)
    : settings(s),
      port(std::move(p)),
      direct(s.clients <= 1),
      baud(LineBaud(s.serial.baud)),
      line(s.rfc2217 ? std::make_unique<ComSession>(s.controlBatch) : nullptr) {}

ClientPtr Session::Add(const std::shared_ptr<Conn>& conn, size_t* count) {
  auto client = std::make_shared<Client>(conn, settings.rfc2217, !direct);
  std::lock_guard<std::mutex> lock(mutex_);
  // A session whose device went away, or that is ending, takes nobody in:
  // nobody would close the port for the newcomer.
  if (closing_ || portReadDone.load()) return nullptr;
  clients_.push_back(client);
  if (direct) first_ = client;
  if (count != nullptr) *count = clients_.size();
  return client;
}

bool Session::Leave(const ClientPtr& client) {
  bool last = false;
  size_t left = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    client->gone = true;
    // One replaced by a newcomer has already given up its place.
    auto at = std::find(clients_.begin(), clients_.end(), client);
    last = at != clients_.end() && clients_.size() == 1;
    if (at != clients_.end()) clients_.erase(at);
    left = clients_.size();
    if (last) closing_ = true;
    client->ready.notify_all();
  }
  Announce();
  if (!direct) Logf("Client %s left; clients: %d", client->name.c_str(), static_cast<int>(left));
  return last;
}

ClientPtr Session::ReplaceOldest(size_t places) {
  ClientPtr oldest;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (clients_.size() < places || clients_.empty()) return nullptr;
    oldest = clients_.front();
    clients_.erase(clients_.begin());
    oldest->gone = true;
    oldest->aborted.store(true);
    oldest->conn->Close();
    oldest->ready.notify_all();
  }
  Announce();
  return oldest;
}

void Session::WaitForPlace(size_t places) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (clients_.size() >= places && !closing_ && forever.load())
    changed_.wait_for(lock, kPollPeriod);
}

ClientPtr Session::Owner() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<LineSeat> seats(clients_.size());
  for (size_t i = 0; i < clients_.size(); i++) {
    seats[i].gone = clients_[i]->gone;
    seats[i].windingDown = clients_[i]->windingDown;
  }
  const size_t owner = LineOwner(seats);
  return owner == kNoOwner ? nullptr : clients_[owner];
}

void Session::QueueAnswers(Client& client, const std::string& bytes) {
  if (bytes.empty()) return;
  size_t overflow = 0;
  std::string dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (client.answersClosed || client.gone || stop.load()) return;
    if (client.answers.size() + bytes.size() > kOutboxLimit) {
      overflow = client.answers.size() + bytes.size();
      client.answersClosed = true;
      client.answers.clear();
      if (client.queued) dropped = DropLocked(client, UnreadAnswersLine(client.name, overflow));
    } else {
      client.answers += bytes;
    }
  }
  if (client.queued) {
    client.ready.notify_one();
  } else {
    changed_.notify_all();
  }
  if (overflow == 0) return;
  // Waiting for room would stop the client's stream being read, its end
  // included, for as long as the client does not read: the port would be
  // held by a client that has gone.
  if (client.queued) {
    LogText(dropped);
    turns.Wake();
  } else {
    LogText(UnreadAnswersLine(client.name, overflow));
    Abort();
  }
}

std::string Session::TakeAnswers(Client& client, Clock::time_point until) {
  std::string out;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    auto ready = [&] { return !client.answers.empty() || Ended() || portReadDone.load(); };
    if (until == Clock::time_point::max()) {
      changed_.wait(lock, ready);
    } else {
      changed_.wait_until(lock, until, ready);
    }
    out.swap(client.answers);
  }
  changed_.notify_all();
  return out;
}

void Session::CloseAnswers(Client& client) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    client.answersClosed = true;
    client.answers.clear();
  }
  changed_.notify_all();
}

std::string Session::DropLocked(Client& client, std::string line) {
  client.gone = true;
  client.aborted.store(true);
  client.queue.clear();
  client.queuedBytes = 0;
  client.frontSent = 0;
  client.answers.clear();
  client.conn->Close();
  client.ready.notify_all();
  changed_.notify_all();
  return line;
}

bool Session::EndOnPortError(const std::string& text) {
  if (portFailed_.exchange(true)) return false;
  LogText(text);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    for (const ClientPtr& c : clients_) c->conn->Close();
  }
  Announce();
  return true;
}

void Session::Abort() {
  stop.store(true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    for (const ClientPtr& c : clients_) c->conn->Close();
  }
  Announce();
}

void Session::Stop() {
  stop.store(true);
  bool empty = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const ClientPtr& c : clients_) c->conn->Close();
    empty = clients_.empty();
    closing_ = true;
  }
  // With no client left to close it, the port is closed here: that ends
  // the device reader.
  if (empty) port->Close();
  Announce();
}

void Session::Announce() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const ClientPtr& c : clients_) c->ready.notify_all();
  }
  changed_.notify_all();
  turns.Wake();
}

void Session::AddWorker() {
  std::lock_guard<std::mutex> lock(mutex_);
  workers_++;
}

void Session::EndWorker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workers_--;
  }
  changed_.notify_all();
}

bool Session::Running() {
  std::lock_guard<std::mutex> lock(mutex_);
  return workers_ > 0;
}

void Session::Supervise() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (workers_ > 0) {
    if (sigReadConn.TryTake()) {
      lock.unlock();
      LogText("receive sigReadConn");
      Stop();
      lock.lock();
      continue;
    }
    changed_.wait(lock);
  }
}

namespace {

// The live sessions. Never destroyed: a detached worker may let go of its
// session while the process exits.
std::mutex& registryMutex = *new std::mutex;
std::vector<SessionPtr>& registry = *new std::vector<SessionPtr>;

// Logs that a client's worker cannot start: the system has no thread, or
// no memory for one, to give.
void LogNoThread(const std::string& client, const char* worker, const Err& err) {
  LogText("Client " + client + " turned away: thread " + worker + " cannot start: " + err.text);
}

// Starts a worker counted in first; the name of one that cannot start is
// returned, with the system's refusal in *err.
template <typename Fn, typename... Args>
const char* Start(Session& session, const char* name, Err* err, Fn fn, Args... args) {
  session.AddWorker();
  *err = StartWorker(fn, std::move(args)...);
  if (!*err) return nullptr;
  session.EndWorker();
  return name;
}

// The client's own workers: its writer with several places, and its
// reader, which ends its stay, last.
const char* StartClient(const SessionPtr& session, const ClientPtr& client, Err* err) {
  if (client->queued) {
    if (const char* failed = Start(*session, "WriteTCP", err, WriteTcp, session, client))
      return failed;
  }
  return Start(*session, "ReadTCP", err, TcpRead, session, client);
}

}  // namespace

void RegisterSession(const SessionPtr& session) {
  std::lock_guard<std::mutex> lock(registryMutex);
  registry.push_back(session);
}

void UnregisterSession(const Session* session) {
  std::lock_guard<std::mutex> lock(registryMutex);
  registry.erase(std::remove_if(registry.begin(), registry.end(),
                                [&](const SessionPtr& s) { return s.get() == session; }),
                 registry.end());
}

void AnnounceToSessions() {
  std::lock_guard<std::mutex> lock(registryMutex);
  for (const auto& session : registry) session->Announce();
}

bool StartSession(const SessionPtr& session, const std::shared_ptr<Conn>& conn) {
  if (session->line) {
    if (Err err = session->port->GetFormat(&session->line->format)) {
      LogText(err.text);
      conn->Close();
      session->port->Close();
      return false;
    }
  }
  size_t count = 0;
  const ClientPtr client = session->Add(conn, &count);
  if (!session->direct)
    Logf("Client %s joined; clients: %d", client->name.c_str(), static_cast<int>(count));
  Err err;
  const char* failed = Start(*session, "ReadComm", &err, PortRead, session);
  if (failed == nullptr) failed = StartClient(session, client, &err);
  if (failed == nullptr && session->line)
    failed = Start(*session, "WatchLine", &err, WatchLine, session);
  if (failed == nullptr) return true;
  // Those that started end as on a stop.
  LogNoThread(client->name, failed, err);
  session->CloseAnswers(*client);
  session->Abort();
  session->port->Close();
  return false;
}

bool JoinSession(const SessionPtr& session, const std::shared_ptr<Conn>& conn) {
  size_t count = 0;
  const ClientPtr client = session->Add(conn, &count);
  if (!client) return false;
  Logf("Client %s joined; clients: %d", client->name.c_str(), static_cast<int>(count));
  Err err;
  if (const char* failed = StartClient(session, client, &err)) {
    // A worker that cannot start ends the client's stay as if it had left,
    // with its line.
    LogNoThread(client->name, failed, err);
    conn->Close();
    if (session->Leave(client)) CloseForLastClient(*session, false);
  }
  return true;
}
