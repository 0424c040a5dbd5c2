#pragma once
// The command language of kvt-ipset's control socket, over a farm of sets.
// One command per line; `help` lists them.

#include <string>
#include <vector>

#include "sim/ipset.h"

namespace kvt::sim {

// The program's name: its control socket is kvt-ipset.ctl in the pipe folder.
inline constexpr const char* kIpSetProgram = "kvt-ipset";

struct IpSetAnswer {
  err::Code code = 0;
  std::vector<std::string> lines;
};

class IpSetCommands {
 public:
  // `defaults` gives every option that an `add` does not name.
  IpSetCommands(IpSetFarm& farm, IpSetOptions defaults) : farm_(farm), defaults_(std::move(defaults)) {}

  static std::vector<std::string> Names();
  IpSetAnswer Run(const std::string& line);

  // Adds and boots `count` sets named set1, set2, ... with hardware ids of
  // their own; 0 or the first failure.
  err::Code AddNumbered(int count);

 private:
  IpSetAnswer Add(const std::vector<std::string>& args);
  IpSetAnswer Misbehave(IpSet& set, const std::vector<std::string>& args);

  IpSetFarm& farm_;
  IpSetOptions defaults_;
  int numbered_ = 0;
};

}  // namespace kvt::sim
