/*
 * Builds the context lines that say which operation on which object a log entry belongs to. Each
 * constructor hands the logger to LogContext, which puts the object on the calling thread's stack,
 * and keeps what the line will need. Print makes the text later, once an event that wants its
 * contexts passes the filter. Each Print writes a single line and returns true, which ends the
 * logger's loop over pieces.
 */
#include "framework/log_contexts.h"

#include "objectlayer/hex.h"

namespace EPF {
namespace {

// The comma depends on a flag and not on the length of the result, so an empty name keeps its
// place: {"A", "", "B"} gives "A,,B", and an empty list gives an empty string.
std::string Joined(std::initializer_list<std::string_view> names) {
  std::string joined;
  bool first = true;
  for (std::string_view name : names) {
    if (!first) joined += ',';
    joined += name;
    first = false;
  }
  return joined;
}

}  // namespace

// The base constructor pushes this object before the fields are set. That works because Print is
// called from a later Log on the same thread, not from the push.
EpfContextLog::EpfContextLog(LoggerIface* logger, LogText operation, const void* server, bool initialized)
    : LogContext(logger), operation_(operation.view()), server_(server), initialized_(initialized) {}

bool EpfContextLog::Print(std::ostream& out) {
  out << operation_ << "@EndpointProxyFramework<->Server@0x" << QOL::Hex8(server_) << " <"
      << (initialized_ ? "initialized" : "uninitialized") << ">";
  return true;
}

CmpContextLog::CmpContextLog(LoggerIface* logger, LogText operation, std::uint16_t endpoint_id,
                             std::uint32_t baxti_id, const void* controller)
    : LogContext(logger),
      operation_(operation.view()),
      endpoint_id_(endpoint_id),
      baxti_id_(baxti_id),
      controller_(controller) {}

bool CmpContextLog::Print(std::ostream& out) {
  out << operation_ << "@CommonMediaProxy[id:" << endpoint_id_ << " endpoint:" << baxti_id_ << "]<->CMC@0x"
      << QOL::Hex8(controller_);
  return true;
}

MediaProxyContextLog::MediaProxyContextLog(LoggerIface* logger, Names names, LogText operation,
                                           std::uint16_t endpoint_id, std::uint32_t baxti_id, const void* owner,
                                           const void* controller, std::string_view state)
    : LogContext(logger),
      names_(names),
      operation_(operation.view()),
      endpoint_id_(endpoint_id),
      baxti_id_(baxti_id),
      owner_(owner),
      controller_(controller),
      state_(state) {}

// The three labels come from names_, so one class serves several kinds of proxy, such as
// EndpointMediaProxy with EP and EMC or ResourceMediaProxy with RP and RMC.
bool MediaProxyContextLog::Print(std::ostream& out) {
  out << operation_ << '@' << names_.kind << "[id:" << endpoint_id_ << " endpoint:" << baxti_id_ << "]<->("
      << names_.owner << "@0x" << QOL::Hex8(owner_) << ", " << names_.controller << "@0x" << QOL::Hex8(controller_)
      << ") <" << state_ << ">";
  return true;
}

// The state names are joined here and not in Print, so the line shows the states in which the
// operation began, even if it changed them before its first entry.
PathContextLog::PathContextLog(LoggerIface* logger, LogText operation, std::uint32_t path_id,
                               std::uint32_t endpoint_id, States states)
    : LogContext(logger),
      operation_(operation.view()),
      path_id_(path_id),
      endpoint_id_(endpoint_id),
      states_(Joined({states.main, states.streams, states.caps, states.codec_request})) {}

bool PathContextLog::Print(std::ostream& out) {
  out << operation_ << "@Path[path:" << path_id_ << " endpoint:" << endpoint_id_ << "] <" << states_ << ">";
  return true;
}

StreamContextLog::StreamContextLog(LoggerIface* logger, const char* kind, LogText operation,
                                   std::uint32_t stream_id, std::uint32_t path_id, std::uint32_t endpoint_id,
                                   std::string_view first_state, std::string_view second_state)
    : LogContext(logger),
      kind_(kind),
      operation_(operation.view()),
      stream_id_(stream_id),
      path_id_(path_id),
      endpoint_id_(endpoint_id),
      states_(Joined({first_state, second_state})) {}

bool StreamContextLog::Print(std::ostream& out) {
  out << operation_ << '@' << kind_ << "[stream:" << stream_id_ << " path:" << path_id_
      << " endpoint:" << endpoint_id_ << "] <" << states_ << ">";
  return true;
}

}  // namespace EPF
