/*
 * Serves text commands over a local message pipe and gives the client side of the same talk. One
 * thread accepts connections and starts a thread per session, which reads a request, looks up its
 * handler and writes one "= CODE" answer; handlers may send "> " lines before it, or later from
 * other threads. The client tells the two apart by prefix. The server's mutex guards the handler
 * table and the session list, while each session's own mutex guards its close hooks. Stopping
 * cancels the accept first, then the sessions, and joins their threads before the pipe goes.
 */
#include <cstdlib>
#include <list>
#include <map>

#include "internal.h"

namespace kvt::service {
namespace {

constexpr std::size_t kMaxRequest = 1024;
constexpr int kSendTimeoutMs = 250;
constexpr std::string_view kLinePrefix = "> ";
constexpr std::string_view kAnswerPrefix = "= ";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// "= CODE" or "= CODE text" after its prefix.
bool ParseAnswer(std::string_view rest, ControlClient::Answer* answer) {
  // Given "87 request too long", digits becomes 2, the code 87 and the text "request too long".
  // "87x" is refused, as only a blank or the end may follow the number.
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  // Ten digits are enough for 4294967295, the largest 32-bit code, and cannot overflow the 64-bit
  // value; the range check then drops the ten-digit numbers above it.
  if (digits == 0 || digits > 10) return false;
  unsigned long long value = std::strtoull(std::string(rest.substr(0, digits)).c_str(), nullptr, 10);
  if (value > 0xFFFFFFFFull) return false;
  rest.remove_prefix(digits);
  if (!rest.empty() && rest.front() != ' ') return false;
  answer->code = static_cast<err::Code>(value);
  answer->text = std::string(Trim(rest));
  return true;
}

// One whole message, however many reads it takes.
err::Code ReadMessage(pipe::Connection& connection, int timeout_ms, std::string* message) {
  message->clear();
  char buffer[4096];
  for (;;) {
    std::size_t got = 0;
    err::Code rc = connection.Read(buffer, sizeof(buffer), &got, timeout_ms);
    message->append(buffer, got);
    if (rc != err::kMoreData) return rc;
  }
}

}  // namespace

// ---- Session ---------------------------------------------------------------

ControlSession::ControlSession(std::unique_ptr<pipe::Connection> connection)
    : connection_(std::move(connection)), user_(connection_->UserName()) {}

ControlSession::~ControlSession() = default;

bool ControlSession::WriteMessage(const std::string& message) {
  // After one failed write the session stays closed, so later calls fail at once instead of each
  // waiting up to 250 ms for a peer that does not read.
  if (closed_.load()) return false;
  if (connection_->Write(message.data(), message.size(), kSendTimeoutMs) == 0) return true;
  // Gone or not reading: the session ends, and its thread sees the cancel.
  closed_ = true;
  connection_->Cancel();
  return false;
}

bool ControlSession::Send(std::string_view line) {
  std::string message(kLinePrefix);
  message.append(line.substr(0, pipe::kMaxMessage - kLinePrefix.size()));
  return WriteMessage(message);
}

// The hook is kept for End while the session lives, or run here at once on the caller's thread
// when it has ended. So the caller must not hold a lock that the hook takes.
void ControlSession::OnClose(std::function<void()> hook) {
  if (!hook) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ended_) {
      hooks_.push_back(std::move(hook));
      return;
    }
  }
  hook();
}

// Setting ended_ and swapping the hooks out in one locked step means that a hook added at the same
// moment is either in this list or run by OnClose, never lost. They run unlocked, so a hook may
// call back into the session; Send then gives false, as closed_ is already set.
void ControlSession::End() {
  closed_ = true;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    hooks.swap(hooks_);
  }
  for (auto& hook : hooks) hook();
  connection_->Close();
}

// ---- Server ----------------------------------------------------------------

struct ControlServer::Impl {
  struct Running {
    std::shared_ptr<ControlSession> session;
    std::thread thread;
    // Set as the last act of the thread, so that ReapFinished joins only threads that are about to
    // end.
    std::shared_ptr<std::atomic<bool>> done;
  };

  Options options;
  std::string program;
  std::unique_ptr<pipe::Server> server;
  std::thread acceptor;
  std::mutex mutex;
  std::map<std::string, Handler, std::less<>> handlers;
  std::list<Running> sessions;
  bool stopping = false;
};

ControlServer::ControlServer() : impl_(std::make_unique<Impl>()) {}

ControlServer::~ControlServer() { Stop(); }

void ControlServer::AddCommand(const std::string& name, Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->handlers[name] = std::move(handler);
}

// All that the accept thread reads is set before that thread starts. A second call without a Stop
// between gives kAlreadyExists, and max_sessions must lie from 1 to kMaxInstances.
err::Code ControlServer::Start(std::string_view program, Options options) {
  if (impl_->server) return err::kAlreadyExists;
  if (err::Code rc = detail::CheckName(program); rc != 0) return rc;
  if (options.max_sessions == 0 || options.max_sessions > pipe::kMaxInstances) return err::kInvalidParameter;
  pipe::ServerOptions pipe_options;
  pipe_options.mode = pipe::Mode::kMessage;
  pipe_options.max_instances = options.max_sessions;
  pipe_options.log = options.log;
  if (err::Code rc = pipe::Server::Create(detail::ControlPipeName(program), pipe_options, &impl_->server);
      rc != 0)
    return rc;
  impl_->options = std::move(options);
  impl_->program = std::string(program);
  impl_->stopping = false;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->handlers.find("show") == impl_->handlers.end()) {
      impl_->handlers["show"] = [this](ControlSession&, std::string_view) {
        if (!impl_->options.on_show) return err::kNotSupported;
        impl_->options.on_show();
        return err::kSuccess;
      };
    }
  }
  impl_->acceptor = std::thread([this] { AcceptLoop(); });
  return err::kSuccess;
}

// Once the acceptor is joined no new session can appear, so the swapped list is complete. The
// sessions are joined outside the mutex, because their threads need it in Handle and would
// otherwise block for ever. Call it from a thread that is not a session's, so not from a handler.
// A second call finds no server and returns.
void ControlServer::Stop() {
  if (!impl_->server) return;
  impl_->server->Cancel();
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::list<Impl::Running> sessions;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
    sessions.swap(impl_->sessions);
  }
  for (auto& running : sessions) {
    running.session->connection_->Cancel();
    if (running.thread.joinable()) running.thread.join();
  }
  impl_->server->Close();
  impl_->server.reset();
}

void ControlServer::ReapFinished() {
  std::list<Impl::Running> finished;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (auto it = impl_->sessions.begin(); it != impl_->sessions.end();) {
      // Taken before the splice, which moves the node into the other list, where a plain ++it
      // would then walk on.
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), impl_->sessions, it);
      it = next;
    }
  }
  for (auto& running : finished) running.thread.join();
}

void ControlServer::AcceptLoop() {
  for (;;) {
    std::unique_ptr<pipe::Connection> connection;
    err::Code rc = impl_->server->Accept(pipe::kInfinite, &connection);
    if (rc == err::kOperationAborted) return;
    if (rc != 0) {
      detail::WriteLog(impl_->options.log, "control socket of " + impl_->program + ": " + err::Describe(rc));
      // Without the pause a lasting failure would spin and flood the log.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    ReapFinished();
    std::shared_ptr<ControlSession> session(new ControlSession(std::move(connection)));
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->sessions.push_back({session, std::thread([this, session, done] {
                                 Serve(session);
                                 *done = true;
                               }),
                               done});
  }
}

void ControlServer::Serve(const std::shared_ptr<ControlSession>& session) {
  pipe::Connection& connection = *session->connection_;
  std::vector<char> buffer(kMaxRequest);
  for (;;) {
    std::size_t got = 0;
    err::Code rc = connection.Read(buffer.data(), buffer.size(), &got, pipe::kInfinite);
    std::string answer;
    if (rc == err::kMoreData) {
      // The rest of the message is read and dropped, so that the next Read starts at a new
      // request. With 5000 bytes, four reads of 1024 give kMoreData and the fifth brings the last
      // 904.
      while ((rc = connection.Read(buffer.data(), buffer.size(), &got, pipe::kInfinite)) == err::kMoreData) {
      }
      if (rc != 0) break;
      answer = std::string(kAnswerPrefix) + std::to_string(err::kInvalidParameter) + " request too long";
    } else if (rc != 0) {
      break;
    } else {
      answer = Handle(*session, std::string_view(buffer.data(), got));
    }
    if (!session->WriteMessage(answer)) break;
  }
  session->End();
}

std::string ControlServer::Handle(ControlSession& session, std::string_view request) {
  std::string_view text = Trim(request);
  auto answer = [](err::Code code, std::string_view note) {
    std::string out = std::string(kAnswerPrefix) + std::to_string(code);
    if (!note.empty()) out += " " + std::string(note);
    return out;
  };
  if (text.empty()) return answer(err::kInvalidParameter, "empty request");
  std::size_t blank = text.find_first_of(" \t");
  std::string_view command = text.substr(0, blank);
  // "sum  1 2 3" splits at the first blank into the command "sum" and, once the extra blanks are
  // trimmed, the arguments "1 2 3".
  std::string_view args = blank == std::string_view::npos ? std::string_view() : Trim(text.substr(blank));
  // Copied under the lock and called after it, so a slow handler holds up no other session and may
  // itself call AddCommand.
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->handlers.find(command);
    if (it != impl_->handlers.end()) handler = it->second;
  }
  if (!handler) return answer(err::kInvalidFunction, "unknown command " + std::string(command.substr(0, 64)));
  try {
    return answer(handler(session, args), "");
  } catch (const std::exception& e) {
    detail::WriteLog(impl_->options.log, "control command " + std::string(command) + " failed: " + e.what());
    return answer(err::kGenFailure, "");
  }
}

// ---- Client ----------------------------------------------------------------

err::Code ControlClient::Connect(std::string_view program, int wait_ms) {
  if (err::Code rc = detail::CheckName(program); rc != 0) return rc;
  return pipe::Connect(detail::ControlPipeName(program), pipe::Mode::kMessage, wait_ms, &connection_);
}

// Lines that come before the answer are gathered in answer->lines, also those an earlier command
// left unread. The write has timeout_ms to itself; after it the reads share one deadline: with
// 2000 ms given and 1500 gone, the next message gets 500. A negative time-out waits without end.
err::Code ControlClient::Request(std::string_view line, int timeout_ms, Answer* answer) {
  if (answer == nullptr || line.empty() || line.size() > kMaxRequest) return err::kInvalidParameter;
  *answer = Answer();
  if (!connection_) return err::kInvalidHandle;
  if (err::Code rc = connection_->Write(line.data(), line.size(), timeout_ms); rc != 0) return rc;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = pipe::kInfinite;
    if (timeout_ms >= 0) {
      auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      left = ms.count() > 0 ? static_cast<int>(ms.count()) : 0;
    }
    std::string message;
    if (err::Code rc = ReadMessage(*connection_, left, &message); rc != 0) return rc;
    if (StartsWith(message, kLinePrefix)) {
      answer->lines.push_back(message.substr(kLinePrefix.size()));
    } else if (StartsWith(message, kAnswerPrefix) &&
               ParseAnswer(std::string_view(message).substr(kAnswerPrefix.size()), answer)) {
      return err::kSuccess;
    } else {
      return err::kInvalidData;
    }
  }
}

// For lines sent outside a request. An answer met here is consumed and gives kInvalidData, so call
// it only after Request has returned.
err::Code ControlClient::ReadLine(std::string* line, int timeout_ms) {
  if (line == nullptr) return err::kInvalidParameter;
  if (!connection_) return err::kInvalidHandle;
  std::string message;
  if (err::Code rc = ReadMessage(*connection_, timeout_ms, &message); rc != 0) return rc;
  if (!StartsWith(message, kLinePrefix)) return err::kInvalidData;
  *line = message.substr(kLinePrefix.size());
  return err::kSuccess;
}

}  // namespace kvt::service
