#include "platform/pipe.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/path.h"

namespace kvt::pipe {
namespace {

using namespace std::chrono_literals;

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kvtp-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("KVT_ROOT", tmpl, 1);
  }
  void TearDown() override {
    ::unsetenv("KVT_ROOT");
    std::filesystem::remove_all(root_);
  }

  // A server, one client connected to it, and the server's end.
  struct Link {
    std::unique_ptr<Server> server;
    std::unique_ptr<Connection> client;
    std::unique_ptr<Connection> served;
  };
  Link Connected(Mode mode, ServerOptions options = {}, const std::string& name = "test") {
    Link link;
    options.mode = mode;
    EXPECT_EQ(Server::Create(name, options, &link.server), 0u);
    if (!link.server) return link;
    auto client = std::async(std::launch::async, [&] { return Connect(name, mode, 2000, &link.client); });
    EXPECT_EQ(link.server->Accept(2000, &link.served), 0u);
    EXPECT_EQ(client.get(), 0u);
    return link;
  }

  std::filesystem::path root_;
};

std::string ReadAll(Connection& c, std::size_t chunk, err::Code* last) {
  std::string out;
  std::vector<char> buf(chunk);
  std::size_t got = 0;
  do {
    *last = c.Read(buf.data(), buf.size(), &got, 1000);
    out.append(buf.data(), got);
  } while (*last == err::kMoreData);
  return out;
}

TEST_F(PipeTest, HeaderFirstReaderGetsEachMessageWhole) {
  Link link = Connected(Mode::kMessage);
  ASSERT_TRUE(link.served);
  const std::string first = "HEADER" + std::string(300, 'b') + "END";
  ASSERT_EQ(link.client->Write(first.data(), first.size()), 0u);
  ASSERT_EQ(link.client->Write("second", 6), 0u);
  ASSERT_EQ(link.client->Write("third", 5), 0u);

  char head[6];
  std::size_t got = 0;
  ASSERT_EQ(link.served->Read(head, sizeof(head), &got, 1000), err::kMoreData);
  EXPECT_EQ(std::string(head, got), "HEADER");
  EXPECT_TRUE(link.served->pending());
  std::size_t available = 0;
  ASSERT_EQ(link.served->Available(&available), 0u);
  EXPECT_EQ(available, first.size() - 6);

  std::vector<char> rest(1024);
  ASSERT_EQ(link.served->Read(rest.data(), rest.size(), &got, 1000), 0u);
  EXPECT_EQ(std::string(rest.data(), got), first.substr(6));
  // The next message starts cleanly: the rest of the first did not run into it.
  ASSERT_EQ(link.served->Read(rest.data(), rest.size(), &got, 1000), 0u);
  EXPECT_EQ(std::string(rest.data(), got), "second");
  // A read that may not wait (its caller has polled) takes what is there.
  ASSERT_EQ(link.served->Read(rest.data(), rest.size(), &got, 0), 0u);
  EXPECT_EQ(std::string(rest.data(), got), "third");

  // The same in the other direction, in several short reads.
  ASSERT_EQ(link.served->Write(first.data(), first.size()), 0u);
  err::Code last = 0;
  EXPECT_EQ(ReadAll(*link.client, 7, &last), first);
  EXPECT_EQ(last, 0u);
}

// The read that waits in the socket: a message ends it, a wake-up from another
// thread ends it without taking anything (also one that comes before the wait
// starts), and a cancel ends it for good.
TEST_F(PipeTest, ReadUntilWokenWaitsInTheSocketAndIsWokenWithoutLosingAMessage) {
  Link link = Connected(Mode::kMessage);
  ASSERT_TRUE(link.served);
  Connection& served = *link.served;
  char buf[64];
  std::size_t got = 0;
  std::atomic<bool> stay{true};
  auto keep = [&] { return stay.load(); };

  auto reader = std::async(std::launch::async, [&] { return served.ReadUntilWoken(buf, sizeof(buf), &got, keep); });
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(link.client->Write("first", 5), 0u);
  ASSERT_EQ(reader.get(), 0u);
  EXPECT_EQ(std::string(buf, got), "first");

  for (int round = 0; round < 50; ++round) {  // wake-ups at every point of the wait's start
    stay.store(true);
    reader = std::async(std::launch::async, [&] { return served.ReadUntilWoken(buf, sizeof(buf), &got, keep); });
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(round * 20));
    stay.store(false);
    served.WakeReader();
    ASSERT_EQ(reader.wait_for(2s), std::future_status::ready) << "round " << round;
    ASSERT_EQ(reader.get(), err::kTimeout);
  }
  // The socket waits again after a wake-up, and the message sent meanwhile is whole.
  ASSERT_EQ(link.client->Write("second", 6), 0u);
  stay.store(true);
  ASSERT_EQ(served.ReadUntilWoken(buf, sizeof(buf), &got, keep), 0u);
  EXPECT_EQ(std::string(buf, got), "second");
  // A write from this end while the read waits goes at once.
  reader = std::async(std::launch::async, [&] { return served.ReadUntilWoken(buf, sizeof(buf), &got, keep); });
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(served.Write("answer", 6, 0), 0u);
  char reply[16];
  std::size_t reply_got = 0;
  ASSERT_EQ(link.client->Read(reply, sizeof(reply), &reply_got, 1000), 0u);
  EXPECT_EQ(std::string(reply, reply_got), "answer");

  served.Cancel();
  ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(reader.get(), err::kTimeout);
  EXPECT_EQ(served.ReadUntilWoken(buf, sizeof(buf), &got, keep), err::kOperationAborted);

  // The other end's close ends the wait too.
  Link other = Connected(Mode::kMessage, {}, "other");
  ASSERT_TRUE(other.served);
  reader = std::async(std::launch::async,
                      [&] { return other.served->ReadUntilWoken(buf, sizeof(buf), &got, keep); });
  std::this_thread::sleep_for(20ms);
  other.client->Close();
  ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(reader.get(), err::kBrokenPipe);
}

// The reader that empties the pipe, sleeping at once or looking first for a
// while: what waits comes in one call, in order; a message longer than its
// buffer comes cut and marked; a message during the look or after it comes;
// a wake-up ends the wait; the messages sent before the other end closed
// still come, then 109, and a close during the look ends it with 109.
TEST_F(PipeTest, ReadManyUntilWokenTakesEveryWaitingMessageInOneCall) {
  for (const std::chrono::microseconds spin : {std::chrono::microseconds::zero(), std::chrono::microseconds(50ms)}) {
    SCOPED_TRACE("looking for " + std::to_string(spin.count()) + " us");
    Link link = Connected(Mode::kMessage);
    ASSERT_TRUE(link.served);
    Connection& served = *link.served;
    MessageBatch batch(4, 8, spin);
    auto text = [&](std::size_t i) {
      return std::string(reinterpret_cast<const char*>(batch.message(i).data()), batch.message(i).size());
    };
    std::atomic<bool> stay{true};
    auto keep = [&] { return stay.load(); };
    // A read that has waited `delay` when `then` runs; what it returned.
    auto read_while = [&](std::chrono::milliseconds delay, const std::function<void()>& then) {
      auto reader = std::async(std::launch::async, [&] { return batch.Read(served, keep); });
      std::this_thread::sleep_for(delay);
      then();
      EXPECT_EQ(reader.wait_for(2s), std::future_status::ready);
      return reader.get();
    };
    auto write = [&](const char* m) { ASSERT_EQ(link.client->Write(m, std::strlen(m)), 0u); };

    for (const char* m : {"one", "two", "three-is-long", "four", "five"}) write(m);
    ASSERT_EQ(batch.Read(served, keep), 0u);
    ASSERT_EQ(batch.size(), 4u);
    EXPECT_EQ(text(0), "one");
    EXPECT_EQ(text(1), "two");
    EXPECT_FALSE(batch.truncated(1));
    EXPECT_TRUE(batch.truncated(2));
    EXPECT_EQ(text(3), "four");
    ASSERT_EQ(batch.Read(served, keep), 0u);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(text(0), "five");

    // Nothing waits: the call waits for the first message, or for a wake-up.
    EXPECT_EQ(read_while(10ms, [&] {
                stay.store(false);
                served.WakeReader();
              }), err::kTimeout);
    stay.store(true);
    for (auto [delay, message] : {std::pair{10ms, "six"}, std::pair{150ms, "seven"}}) {
      EXPECT_EQ(read_while(delay, [&] { write(message); }), 0u);
      ASSERT_GE(batch.size(), 1u);
      EXPECT_EQ(text(0), message);
    }

    write("last");
    link.client->Close();
    ASSERT_EQ(batch.Read(served, keep), 0u);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(text(0), "last");
    EXPECT_EQ(batch.Read(served, keep), err::kBrokenPipe);
    EXPECT_EQ(batch.size(), 0u);

    // The other end closes while the call waits or looks.
    Link other = Connected(Mode::kMessage, {}, "other");
    ASSERT_TRUE(other.served);
    MessageBatch again(4, 8, spin);
    auto reader = std::async(std::launch::async, [&] { return again.Read(*other.served, keep); });
    std::this_thread::sleep_for(10ms);
    other.client->Close();
    ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(reader.get(), err::kBrokenPipe);
  }
}

// Several messages in one call: each arrives whole and in order; one that
// cannot be a message stops the call there, and a reader that never reads
// stops it at the time-out, each telling how many went.
TEST_F(PipeTest, WriteManySendsMessagesWholeInOrderAndTellsHowManyWent) {
  Link link = Connected(Mode::kMessage);
  ASSERT_TRUE(link.served);
  const std::string a = "alpha", b = "be", c = "gamma";
  auto span = [](const std::string& text) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  std::vector<std::span<const std::uint8_t>> messages{span(a), span(b), span(c)};
  std::size_t written = 9;
  ASSERT_EQ(link.served->WriteMany(messages, 1000, &written), 0u);
  EXPECT_EQ(written, 3u);
  char buf[16];
  std::size_t got = 0;
  for (const std::string& expected : {a, b, c}) {
    ASSERT_EQ(link.client->Read(buf, sizeof(buf), &got, 1000), 0u);
    EXPECT_EQ(std::string(buf, got), expected);
  }

  messages = {span(a), {}, span(c)};
  EXPECT_EQ(link.served->WriteMany(messages, 1000, &written), err::kInvalidParameter);
  EXPECT_EQ(written, 1u);
  ASSERT_EQ(link.client->Read(buf, sizeof(buf), &got, 1000), 0u);
  EXPECT_EQ(std::string(buf, got), a);

  const std::string big(4000, 'x');
  messages.assign(200, span(big));
  EXPECT_EQ(link.served->WriteMany(messages, 50, &written), err::kTimeout);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, messages.size());
}

TEST_F(PipeTest, TryWriteGoesAtOnceOrSaysSoWhenTheSocketIsFull) {
  Link link = Connected(Mode::kMessage);
  ASSERT_TRUE(link.served);
  ASSERT_EQ(link.client->TryWrite("one", 3), 0u);
  const std::string big(4000, 'x');
  int went = 0;
  err::Code rc = 0;
  while (went < 1000 && (rc = link.client->TryWrite(big.data(), big.size())) == 0) ++went;
  EXPECT_EQ(rc, err::kTimeout);  // full: it waited for nothing
  EXPECT_GT(went, 0);
  char buf[4096];
  std::size_t got = 0;
  ASSERT_EQ(link.served->Read(buf, sizeof(buf), &got, 1000), 0u);
  EXPECT_EQ(std::string(buf, got), "one");
  for (int i = 0; i < went; ++i) {
    ASSERT_EQ(link.served->Read(buf, sizeof(buf), &got, 1000), 0u);
    ASSERT_EQ(got, big.size());  // whole, never a part of one
  }
  EXPECT_EQ(link.served->Read(buf, sizeof(buf), &got, 0), err::kTimeout);
  EXPECT_EQ(link.client->TryWrite(nullptr, 3), err::kInvalidParameter);
}

TEST_F(PipeTest, BytePipeIsAStream) {
  Link link = Connected(Mode::kByte);
  ASSERT_TRUE(link.served);
  ASSERT_EQ(link.client->Write("abc", 3), 0u);
  ASSERT_EQ(link.client->Write("defgh", 5), 0u);
  ASSERT_TRUE([&] {
    std::size_t n = 0;
    for (int i = 0; i < 200 && n < 8; ++i, std::this_thread::sleep_for(5ms)) link.served->Available(&n);
    return n == 8;
  }());
  char buf[5];
  std::size_t got = 0;
  ASSERT_EQ(link.served->Read(buf, sizeof(buf), &got, 1000), 0u);
  EXPECT_EQ(std::string(buf, got), "abcde");
  ASSERT_EQ(link.served->Read(buf, sizeof(buf), &got, 1000), 0u);
  EXPECT_EQ(std::string(buf, got), "fgh");
  EXPECT_EQ(link.served->Read(buf, sizeof(buf), &got, 0), err::kTimeout);
  ASSERT_EQ(link.client->Write("ij", 2), 0u);
  ASSERT_EQ(link.served->Read(buf, sizeof(buf), &got, 0), 0u);
  EXPECT_EQ(std::string(buf, got), "ij");
}

TEST_F(PipeTest, InstanceLimitHoldsAndAWaitingClientIsServedWhenOneFrees) {
  ServerOptions options;
  options.max_instances = 2;
  std::unique_ptr<Server> server;
  ASSERT_EQ(Server::Create("limited", options, &server), 0u);

  std::mutex mutex;
  std::vector<std::unique_ptr<Connection>> served;
  std::atomic<unsigned> most{0};
  std::thread acceptor([&] {
    for (;;) {
      std::unique_ptr<Connection> c;
      if (server->Accept(kInfinite, &c) != 0) return;
      std::lock_guard<std::mutex> lock(mutex);
      served.push_back(std::move(c));
      most = std::max(most.load(), server->instances_in_use());
    }
  });

  std::unique_ptr<Connection> a, b, c;
  ASSERT_EQ(Connect("limited", Mode::kMessage, 2000, &a), 0u);
  ASSERT_EQ(Connect("limited", Mode::kMessage, 2000, &b), 0u);
  // Both instances are taken: a short wait runs out as busy.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Connect("limited", Mode::kMessage, 150, &c), err::kPipeBusy);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 140ms);
  EXPECT_FALSE(c);

  std::atomic<bool> connected{false};
  auto waiting = std::async(std::launch::async, [&] {
    err::Code rc = Connect("limited", Mode::kMessage, 10000, &c);
    connected = true;
    return rc;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(connected.load());
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(served.size(), 2u);
    served.front()->Close();  // one instance frees
  }
  EXPECT_EQ(waiting.get(), 0u);
  ASSERT_TRUE(c);
  // The waiting client got a working instance.
  ASSERT_EQ(c->Write("hello", 5), 0u);
  for (int i = 0; i < 400; ++i) {
    std::lock_guard<std::mutex> lock(mutex);
    if (served.size() == 3) break;
    std::this_thread::sleep_for(5ms);
  }
  char buf[16];
  std::size_t got = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(served.size(), 3u);
    ASSERT_EQ(served.back()->Read(buf, sizeof(buf), &got, 1000), 0u);
  }
  EXPECT_EQ(std::string(buf, got), "hello");
  EXPECT_EQ(most.load(), 2u);

  server->Cancel();
  acceptor.join();
}

// Runs `body` in a child process under the account nobody (65534) with the
// given supplementary groups; returns its exit status.
int RunAsNobody(const std::vector<gid_t>& groups, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
      ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class PipeAccessTest : public PipeTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a client under another account";
    group* users = ::getgrnam("users");
    if (users == nullptr) GTEST_SKIP() << "needs the group 'users' for a shared folder";
    users_ = users->gr_gid;
    PipeTest::SetUp();
    std::filesystem::permissions(root_, std::filesystem::perms(0755));
  }

  // A server with `options`, and a client under nobody in the group users
  // that connects and writes one message. Returns the client's result.
  int ConnectAsNobody(ServerOptions options, std::unique_ptr<Connection>* served, err::Code* accepted) {
    options.log = [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(line);
    };
    std::unique_ptr<Server> server;
    EXPECT_EQ(Server::Create("guarded", options, &server), 0u);
    if (!server) return -1;
    auto accepting = std::async(std::launch::async, [&] { return server->Accept(3000, served); });
    int status = RunAsNobody({users_}, [] {
      std::unique_ptr<Connection> c;
      err::Code rc = Connect("guarded", Mode::kMessage, 2000, &c);
      if (rc == 0) rc = c->Write("hi", 2);
      return static_cast<int>(rc);
    });
    server->Cancel();
    *accepted = accepting.get();
    return status;
  }

  gid_t users_ = 0;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(PipeAccessTest, AnUnprivilegedPeerIsRefusedAndLogged) {
  // The folder and socket let the client reach the server (group users), but
  // the account is none that the server admits.
  ASSERT_EQ(path::EnsureDir(path::PipeDir(), 0750), 0u);
  ASSERT_EQ(::chown(path::PipeDir().c_str(), 0, users_), 0);
  ASSERT_EQ(::chmod(path::PipeDir().c_str(), 02750), 0);
  ServerOptions options;
  options.admin_group = "";
  std::unique_ptr<Connection> served;
  err::Code accepted = 0;
  EXPECT_EQ(ConnectAsNobody(options, &served, &accepted), static_cast<int>(err::kAccessDenied));
  EXPECT_EQ(accepted, err::kOperationAborted);
  EXPECT_FALSE(served);
  std::lock_guard<std::mutex> lock(mutex_);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("refused"), std::string::npos) << lines_[0];
  EXPECT_NE(lines_[0].find("uid 65534"), std::string::npos) << lines_[0];
}

TEST_F(PipeAccessTest, AMemberOfTheAdminGroupIsAdmittedUnderItsName) {
  ServerOptions options;
  options.admin_group = "users";
  std::unique_ptr<Connection> served;
  err::Code accepted = 0;
  EXPECT_EQ(ConnectAsNobody(options, &served, &accepted), 0);
  ASSERT_EQ(accepted, 0u);
  EXPECT_EQ(served->peer_uid(), 65534u);
  EXPECT_EQ(served->UserName(), AccountName(65534));
  EXPECT_NE(served->UserName(), "SYSTEM");
  char buf[4];
  std::size_t got = 0;
  ASSERT_EQ(served->Read(buf, sizeof(buf), &got, 1000), 0u);
  EXPECT_EQ(std::string(buf, got), "hi");
  EXPECT_TRUE(lines_.empty());
}

TEST_F(PipeAccessTest, ASoleAccountPipeIsItsOwnersAloneAndRefusesTheAdminGroup) {
  ServerOptions options;
  options.admin_group = "users";
  options.sole_account = 1;  // daemon: the socket is reachable (0660), the account is not admitted
  std::unique_ptr<Connection> served;
  err::Code accepted = 0;
  EXPECT_EQ(ConnectAsNobody(options, &served, &accepted), static_cast<int>(err::kAccessDenied));
  EXPECT_FALSE(served);

  options.sole_account = 65534;
  options.socket_mode = 0600;
  std::unique_ptr<Server> server;
  ASSERT_EQ(Server::Create("owned", options, &server), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(server->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 65534u);
  server.reset();
  EXPECT_EQ(ConnectAsNobody(options, &served, &accepted), 0);
  EXPECT_EQ(accepted, 0u);
}

TEST_F(PipeTest, RootPeerReadsAsSystemAndFilesHaveTheirModes) {
  Link link = Connected(Mode::kMessage);
  ASSERT_TRUE(link.served);
  if (::geteuid() == 0) {
    EXPECT_EQ(link.served->UserName(), "SYSTEM");
  }
  EXPECT_EQ(link.served->peer_pid(), ::getpid());
  EXPECT_EQ(AccountName(0), "SYSTEM");
  struct stat st {};
  ASSERT_EQ(::stat(path::PipeDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat(link.server->path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(PipeTest, ClientSuppliedNamesStayInThePipeFolder) {
  std::unique_ptr<Server> server;
  std::unique_ptr<Connection> c;
  for (const char* bad : {"../registry.db", "..", "a/../../x", "\\\\.\\pipe\\../x"}) {
    EXPECT_EQ(Server::Create(bad, {}, &server), err::kInvalidName) << bad;
    EXPECT_EQ(Connect(bad, Mode::kMessage, 0, &c), err::kInvalidName) << bad;
  }
  // Backslashes are no separators here: the name is one file in the folder.
  ASSERT_EQ(Server::Create("\\\\.\\pipe\\..\\..\\registry.db", {}, &server), 0u);
  EXPECT_EQ(std::filesystem::path(server->path()).parent_path(), path::PipeDir());
  EXPECT_FALSE(std::filesystem::exists(root_ / "registry.db"));
  EXPECT_EQ(Server::Create(std::string(200, 'n'), {}, &server), err::kFilenameExcedRange);
}

TEST_F(PipeTest, AClosedPeerGivesBrokenPipeOnReadAndNoDataOnWrite) {
  Link link = Connected(Mode::kMessage);
  ASSERT_TRUE(link.served);
  ASSERT_EQ(link.client->Write("last", 4), 0u);
  link.client->Close();
  char buf[16];
  std::size_t got = 0;
  // What was written before the close is still read first.
  ASSERT_EQ(link.served->Read(buf, sizeof(buf), &got, 1000), 0u);
  EXPECT_EQ(std::string(buf, got), "last");
  EXPECT_EQ(link.served->Read(buf, sizeof(buf), &got, 1000), err::kBrokenPipe);
  EXPECT_EQ(link.served->Read(buf, sizeof(buf), &got, 0), err::kBrokenPipe);
  EXPECT_EQ(link.served->Write("x", 1, 1000), err::kNoData);
  EXPECT_EQ(link.client->Read(buf, sizeof(buf), &got, 0), err::kInvalidHandle);

  Link other = Connected(Mode::kByte, {}, "bytes");
  ASSERT_TRUE(other.served);
  other.served->Close();
  EXPECT_EQ(other.client->Read(buf, sizeof(buf), &got, 1000), err::kBrokenPipe);
  EXPECT_EQ(other.client->Read(buf, sizeof(buf), &got, 0), err::kBrokenPipe);
  std::size_t available = 0;
  EXPECT_EQ(other.client->Available(&available), err::kBrokenPipe);
}

TEST_F(PipeTest, TimeOutsAndCancellation) {
  ServerOptions options;
  options.default_timeout_ms = 30;
  Link link = Connected(Mode::kMessage, options);
  ASSERT_TRUE(link.served);
  char buf[16];
  std::size_t got = 0;
  EXPECT_EQ(link.served->Read(buf, sizeof(buf), &got, 50), err::kTimeout);
  EXPECT_EQ(link.served->Read(buf, sizeof(buf), &got, kDefaultTimeout), err::kTimeout);
  EXPECT_EQ(link.served->Read(buf, sizeof(buf), &got, 0), err::kTimeout);

  // A client that stops reading: the server's writes run out of time.
  std::vector<char> block(8192, 'x');
  err::Code rc = 0;
  for (int i = 0; i < 10000 && rc == 0; ++i) rc = link.served->Write(block.data(), block.size(), 20);
  EXPECT_EQ(rc, err::kTimeout);

  // A blocked read ends when another thread cancels it.
  auto reader = std::async(std::launch::async, [&] {
    std::vector<char> b(16384);
    std::size_t n = 0;
    // Drain what the server wrote, then block for more.
    err::Code r = 0;
    do r = link.client->Read(b.data(), b.size(), &n, kInfinite);
    while (r == 0 || r == err::kMoreData);
    return r;
  });
  std::this_thread::sleep_for(100ms);
  link.client->Cancel();
  EXPECT_EQ(reader.get(), err::kOperationAborted);
  char left[16];
  EXPECT_EQ(link.client->Read(left, sizeof(left), &got, 0), err::kOperationAborted);

  // Accept: a time-out, and a cancel for shutdown that lasts.
  std::unique_ptr<Connection> none;
  EXPECT_EQ(link.server->Accept(50, &none), err::kWaitTimeout);
  auto accepting = std::async(std::launch::async, [&] { return link.server->Accept(kInfinite, &none); });
  std::this_thread::sleep_for(50ms);
  link.server->Cancel();
  EXPECT_EQ(accepting.get(), err::kOperationAborted);
  EXPECT_EQ(link.server->Accept(kInfinite, &none), err::kOperationAborted);
}

TEST_F(PipeTest, CloseFromAnotherThreadEndsABlockedRead) {
  Link link = Connected(Mode::kMessage);
  ASSERT_TRUE(link.served);
  auto reader = std::async(std::launch::async, [&] {
    char b[4];
    std::size_t n = 0;
    return link.served->Read(b, sizeof(b), &n, kInfinite);
  });
  std::this_thread::sleep_for(50ms);
  link.served->Close();
  EXPECT_EQ(reader.get(), err::kOperationAborted);
  EXPECT_EQ(link.server->instances_in_use(), 0u);
  char b[4];
  std::size_t n = 0;
  EXPECT_EQ(link.served->Read(b, sizeof(b), &n), err::kInvalidHandle);
  EXPECT_EQ(link.client->Read(b, sizeof(b), &n, 1000), err::kBrokenPipe);
}

TEST_F(PipeTest, NamesWithoutAServerAndNamesAlreadyServed) {
  std::unique_ptr<Connection> c;
  EXPECT_EQ(Connect("nobody-here", Mode::kMessage, 1000, &c), err::kFileNotFound);

  // A socket left behind by a server that died.
  ASSERT_EQ(path::EnsureDir(path::PipeDir()), 0u);
  std::filesystem::path stale;
  ASSERT_EQ(path::PipePath("stale", &stale), 0u);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, stale.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  EXPECT_EQ(Connect("stale", Mode::kMessage, 1000, &c), err::kFileNotFound);
  std::unique_ptr<Server> server, second;
  ASSERT_EQ(Server::Create("stale", {}, &server), 0u);
  EXPECT_EQ(Server::Create("stale", {}, &second), err::kPipeBusy);
  server.reset();
  EXPECT_FALSE(std::filesystem::exists(stale));

  std::ofstream(path::PipeDir() / "plainfile") << "x";
  EXPECT_EQ(Server::Create("plainfile", {}, &server), err::kAlreadyExists);

  // A server that closes with a client still waiting for an instance.
  ServerOptions one;
  ASSERT_EQ(Server::Create("closing", one, &server), 0u);
  auto waiting = std::async(std::launch::async, [&] { return Connect("closing", Mode::kMessage, 5000, &c); });
  std::this_thread::sleep_for(50ms);
  server->Close();
  EXPECT_EQ(waiting.get(), err::kFileNotFound);
}

TEST_F(PipeTest, MessageSizesOutsideTheLimitsAreRefused) {
  Link link = Connected(Mode::kMessage);
  ASSERT_TRUE(link.served);
  std::vector<char> big(kMaxMessage + 1, 'x');
  EXPECT_EQ(link.client->Write(big.data(), 0), err::kInvalidParameter);
  EXPECT_EQ(link.client->Write(big.data(), big.size()), err::kInvalidParameter);
  ASSERT_EQ(link.client->Write(big.data(), kMaxMessage), 0u);
  err::Code last = 0;
  EXPECT_EQ(ReadAll(*link.served, 534, &last).size(), kMaxMessage);
  EXPECT_EQ(last, 0u);
  std::unique_ptr<Server> server;
  ServerOptions none;
  none.max_instances = 0;
  EXPECT_EQ(Server::Create("zero", none, &server), err::kInvalidParameter);
}

}  // namespace
}  // namespace kvt::pipe
