#pragma once
// The log contexts of the framework's objects. Each keeps the operation's
// name and a snapshot of its object, taken when the context opens, and
// prints in one piece; addresses as "0x" and at least eight upper-case
// hexadecimal digits, numbers in decimal. State names are copied.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "framework/logger.h"

namespace EPF {

// "<operation>@EndpointProxyFramework<->Server@0x<server> <initialized>"
class EpfContextLog final : public LogContext {
 public:
  EpfContextLog(LoggerIface* logger, LogText operation, const void* server, bool initialized);
  bool Print(std::ostream& out) override;

 private:
  std::string_view operation_;
  const void* server_;
  bool initialized_;
};

// "<operation>@CommonMediaProxy[id:<id> endpoint:<BAXTI id>]<->CMC@0x<controller>"
class CmpContextLog final : public LogContext {
 public:
  CmpContextLog(LoggerIface* logger, LogText operation, std::uint16_t endpoint_id, std::uint32_t baxti_id,
                const void* controller);
  bool Print(std::ostream& out) override;

 private:
  std::string_view operation_;
  std::uint16_t endpoint_id_;
  std::uint32_t baxti_id_;
  const void* controller_;
};

// The endpoint and resource media proxies' contexts:
// "<operation>@<Kind>[id:<id> endpoint:<BAXTI id>]<->(<Owner>@0x<owner>,
// <Controller>@0x<controller>) <state>"
class MediaProxyContextLog : public LogContext {
 public:
  bool Print(std::ostream& out) override;

 protected:
  struct Names {
    const char* kind;
    const char* owner;
    const char* controller;
  };
  MediaProxyContextLog(LoggerIface* logger, Names names, LogText operation, std::uint16_t endpoint_id,
                       std::uint32_t baxti_id, const void* owner, const void* controller, std::string_view state);

 private:
  Names names_;
  std::string_view operation_;
  std::uint16_t endpoint_id_;
  std::uint32_t baxti_id_;
  const void* owner_;
  const void* controller_;
  std::string state_;
};

class EmpContextLog final : public MediaProxyContextLog {
 public:
  EmpContextLog(LoggerIface* logger, LogText operation, std::uint16_t endpoint_id, std::uint32_t baxti_id,
                const void* owner, const void* controller, std::string_view state)
      : MediaProxyContextLog(logger, {"EndpointMediaProxy", "EP", "EMC"}, operation, endpoint_id, baxti_id, owner,
                             controller, state) {}
};

class RmpContextLog final : public MediaProxyContextLog {
 public:
  RmpContextLog(LoggerIface* logger, LogText operation, std::uint16_t endpoint_id, std::uint32_t baxti_id,
                const void* owner, const void* controller, std::string_view state)
      : MediaProxyContextLog(logger, {"ResourceMediaProxy", "RP", "RMC"}, operation, endpoint_id, baxti_id, owner,
                             controller, state) {}
};

// "<operation>@Path[path:<path> endpoint:<endpoint>] <main,streams,caps,codec request>"
class PathContextLog final : public LogContext {
 public:
  struct States {
    std::string_view main;
    std::string_view streams;
    std::string_view caps;
    std::string_view codec_request;
  };
  PathContextLog(LoggerIface* logger, LogText operation, std::uint32_t path_id, std::uint32_t endpoint_id,
                 States states);
  bool Print(std::ostream& out) override;

 private:
  std::string_view operation_;
  std::uint32_t path_id_;
  std::uint32_t endpoint_id_;
  std::string states_;  // "main,streams,caps,codec request"
};

// The streams' contexts:
// "<operation>@<Kind>[stream:<stream> path:<path> endpoint:<endpoint>] <first,second>"
class StreamContextLog : public LogContext {
 public:
  bool Print(std::ostream& out) override;

 protected:
  StreamContextLog(LoggerIface* logger, const char* kind, LogText operation, std::uint32_t stream_id,
                   std::uint32_t path_id, std::uint32_t endpoint_id, std::string_view first_state,
                   std::string_view second_state);

 private:
  const char* kind_;
  std::string_view operation_;
  std::uint32_t stream_id_;
  std::uint32_t path_id_;
  std::uint32_t endpoint_id_;
  std::string states_;  // "first,second"
};

// States: the IBSEnDis state, then the IBSStartStop state.
class IbsContextLog final : public StreamContextLog {
 public:
  IbsContextLog(LoggerIface* logger, LogText operation, std::uint32_t stream_id, std::uint32_t path_id,
                std::uint32_t endpoint_id, std::string_view en_dis_state, std::string_view start_stop_state)
      : StreamContextLog(logger, "InboundStream", operation, stream_id, path_id, endpoint_id, en_dis_state,
                         start_stop_state) {}
};

// States: the OBSEnDis state, then the OBSOffWith state.
class ObsContextLog final : public StreamContextLog {
 public:
  ObsContextLog(LoggerIface* logger, LogText operation, std::uint32_t stream_id, std::uint32_t path_id,
                std::uint32_t endpoint_id, std::string_view en_dis_state, std::string_view off_with_state)
      : StreamContextLog(logger, "OutboundStream", operation, stream_id, path_id, endpoint_id, en_dis_state,
                         off_with_state) {}
};

}  // namespace EPF
