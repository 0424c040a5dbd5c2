// Registry read and write latency on a real database file in a private
// root: a write is one fsync'ed transaction and must stay well under a
// millisecond to be made from any thread.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/registry.h"

namespace {

namespace reg = kvt::registry;

const char kKey[] = "SYSTEM\\CurrentControlSet\\Services\\VORX\\Configuration";

// A private KVT_ROOT for the whole run, removed at exit.
class BenchRoot {
 public:
  BenchRoot() {
    char tmpl[] = "/tmp/kvt-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    path_ = tmpl;
    ::setenv("KVT_ROOT", tmpl, 1);
  }
  ~BenchRoot() {
    reg::CloseDatabase();
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

 private:
  std::filesystem::path path_;
};

BenchRoot& Root() {
  static BenchRoot root;
  return root;
}

reg::Key OpenConfiguration() {
  Root();
  reg::Key key;
  if (reg::CreateKey(kKey, &key) != kvt::err::kSuccess || key.SetDword("HVOPort1", 7000) != kvt::err::kSuccess)
    std::abort();
  return key;
}

void BM_ReadDwordOpenKey(benchmark::State& state) {
  reg::Key key = OpenConfiguration();
  std::uint32_t value = 0;
  for (auto _ : state) {
    if (key.ReadDword("HVOPort1", &value) != kvt::err::kSuccess) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_ReadDwordOpenKey);

// What a caller that keeps no key open pays: open the path, read, close.
void BM_ReadDwordByPath(benchmark::State& state) {
  reg::Key key = OpenConfiguration();
  std::uint32_t value = 0;
  for (auto _ : state) {
    if (reg::ReadDword(kKey, "HVOPort1", &value) != kvt::err::kSuccess) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_ReadDwordByPath);

void BM_QueryValueBinary(benchmark::State& state) {
  reg::Key key = OpenConfiguration();
  std::uint8_t table[744] = {};
  if (key.SetValue("CodecInfo", reg::kBinary, table, sizeof table) != kvt::err::kSuccess) std::abort();
  for (auto _ : state) {
    std::uint32_t size = sizeof table;
    if (key.QueryValue("CodecInfo", nullptr, table, &size) != kvt::err::kSuccess) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(table);
  }
}
BENCHMARK(BM_QueryValueBinary);

void BM_SetDword(benchmark::State& state) {
  reg::Key key = OpenConfiguration();
  std::uint32_t n = 0;
  for (auto _ : state) {
    if (key.SetDword("HVOPort1", ++n) != kvt::err::kSuccess) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_SetDword)->UseRealTime();

void BM_SetBinary(benchmark::State& state) {
  reg::Key key = OpenConfiguration();
  std::string table(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    ++table[0];
    if (key.SetValue("FeatureInfo", reg::kBinary, table.data(), static_cast<std::uint32_t>(table.size())) !=
        kvt::err::kSuccess)
      state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_SetBinary)->Arg(507)->Arg(9984)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
