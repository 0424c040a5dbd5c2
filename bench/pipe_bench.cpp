// Request/answer round trips through platform/pipe, against a raw seqpacket
// ping-pong in the same run; the last lines give pipe time / raw time.
//
//   pipe_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.h"

namespace {

using kvt::pipe::Connection;

// Answers every message with itself until the client goes.
void EchoPipe(kvt::pipe::Server* server) {
  std::unique_ptr<Connection> c;
  // Waits without limit for the one client this thread serves, so a client that fails to connect
  // has to end the wait through the server's Cancel.
  if (server->Accept(kvt::pipe::kInfinite, &c) != 0) return;
  std::vector<char> buf(4096);
  std::size_t got = 0;
  // The client's closing makes Read fail, which is the normal end of this loop. The buffer holds
  // 4096 bytes, above the largest registered size of 1024.
  while (c->Read(buf.data(), buf.size(), &got) == 0) {
    if (c->Write(buf.data(), got) != 0) return;
  }
}

void BM_PipeRoundTrip(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  kvt::pipe::ServerOptions options;
  std::unique_ptr<kvt::pipe::Server> server;
  if (kvt::pipe::Server::Create("bench", options, &server) != 0) {
    state.SkipWithError("cannot create the pipe");
    return;
  }
  // The pipe is created before either side starts, so Connect has a name to find. The thread
  // borrows the server by raw pointer, so each later path joins it before the server is destroyed.
  std::thread echo(EchoPipe, server.get());
  std::unique_ptr<Connection> client;
  if (kvt::pipe::Connect("bench", kvt::pipe::Mode::kMessage, 5000, &client) != 0) {
    // Without a client the echo thread still sits in Accept, and joining it before this call would
    // hang.
    server->Cancel();
    echo.join();
    state.SkipWithError("cannot connect");
    return;
  }
  std::vector<char> request(size, 'r'), answer(4096);
  for (auto _ : state) {
    std::size_t got = 0;
    if (client->Write(request.data(), request.size(), 1000) != 0 ||
        client->Read(answer.data(), answer.size(), &got, 1000) != 0 || got != size) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  // Must come before the join: the echo thread's Read has no timeout and ends only once the client
  // is gone.
  client.reset();
  echo.join();
  // Each byte travels out and back, so a 16-byte message counts as 32 bytes per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size) * 2);
}

void BM_RawSeqpacketRoundTrip(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::thread echo([fd = fds[1]] {
    std::vector<char> buf(4096);
    for (;;) {
      // Returns 0 once the other end is shut down, which ends the thread.
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0 || ::send(fd, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  });
  std::vector<char> request(size, 'r'), answer(4096);
  for (auto _ : state) {
    if (::send(fds[0], request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(size) ||
        ::recv(fds[0], answer.data(), answer.size(), 0) != static_cast<ssize_t>(size)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  ::shutdown(fds[0], SHUT_RDWR);
  // Both descriptors stay open until the thread has ended, so it never works on a closed or reused
  // number.
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size) * 2);
}

// Sizes: a small request, ZebManager's largest request, the OAM pipe's buffer.
BENCHMARK(BM_PipeRoundTrip)->Arg(16)->Arg(534)->Arg(1024)->UseRealTime();
// Sizes and options match the pipe benchmark's, because PrintRatios pairs the two by the rest of
// their names.
BENCHMARK(BM_RawSeqpacketRoundTrip)->Arg(16)->Arg(534)->Arg(1024)->UseRealTime();

// Prints as usual and keeps each run's time, to set pipe beside raw.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // Failed runs are left out, and a repeated name keeps its last time.
    for (const auto& run : runs)
      if (!run.error_occurred) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  void PrintRatios() const {
    for (const auto& [name, pipe_time] : times_) {
      const std::string prefix = "BM_PipeRoundTrip/";
      if (name.rfind(prefix, 0) != 0) continue;
      const std::string rest = name.substr(prefix.size());
      // A ratio of spreads means nothing; means and medians stay.
      if (rest.ends_with("_stddev") || rest.ends_with("_cv")) continue;
      // For example, "BM_PipeRoundTrip/16/real_time" leaves "16/real_time", which is looked up
      // under the raw benchmark's name.
      auto raw = times_.find("BM_RawSeqpacketRoundTrip/" + rest);
      // A --benchmark_filter can leave out the raw partner; then no ratio is printed.
      if (raw == times_.end() || raw->second <= 0) continue;
      std::printf("ratio pipe/raw, %s: %.2f\n", rest.c_str(), pipe_time / raw->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // A private root: the pipe must not meet anything of a running system.
  char root[] = "/tmp/kvtb-XXXXXX";
  if (::mkdtemp(root) == nullptr) return 1;
  ::setenv("KVT_ROOT", root, 1);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  std::filesystem::remove_all(root);
  return 0;
}
