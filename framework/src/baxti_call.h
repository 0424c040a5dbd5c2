#pragma once
// What a path and its streams share around BAXTI: the logged call through a
// proxy, and the outcome of registering with the dispatcher.

#include <cstdint>

#include "framework/log_events.h"
#include "framework/logger.h"
#include "framework/results.h"

namespace EPF {

// Writes the call line, calls through `proxy` (13 without one) and logs a
// non-zero result with the message name; returns the result.
template <typename Proxy, typename Call>
std::int32_t CallBaxtiLogged(LoggerIface* logger, const char* name, Proxy* proxy, Call&& call) {
  WriteLog<GenericBaxtiCallLog>(logger, name);
  const std::int32_t result = proxy != nullptr ? call(*proxy) : kNotAllowed;
  if (result != kDone) WriteLog<BaxtiErrorLog>(logger, name, result);
  return result;
}

// The dispatcher's result, or 1 with the error line when it gave no proxy.
// The proxy is read by reference, after the registration that fills it.
template <typename Proxy>
std::int32_t RegistrationOutcome(LoggerIface* logger, std::int32_t result, Proxy* const& proxy,
                                 const char* null_proxy_line) {
  if (result != kDone || proxy != nullptr) return result;
  WriteLog<GenericErrorLog>(logger, null_proxy_line);
  return kPathCreationFailed;
}

}  // namespace EPF
