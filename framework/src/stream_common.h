/*
 * Turns each call on a stream into an event for its current enable/disable state, with a second
 * state object kept for the exchange. Init, PreEnable, Enable, Disable and Halt go through Raise,
 * which logs the event and then runs the state's handler with the stream as argument. DoInit
 * registers the stream with the dispatcher and reports the outcome to the state; TearDown
 * deregisters it and drops its pointers. Kind supplies the path and stream types, the log context
 * and the dispatcher functions to use.
 */
#pragma once
// The part both streams share, as their two sources instantiate it. The state
// classes are complete only there, so the definitions stay out of the public
// header.

#include "framework/log_contexts.h"
#include "framework/log_events.h"
#include "framework/results.h"
#include "framework/streams.h"
#include "baxti_call.h"

namespace EPF {

template <typename Kind>
StreamCommon<Kind>::StreamCommon(typename Kind::Path* path, BaxtiDispatcherIface* dispatcher, LoggerIface* logger,
                                 const EnDisState* en_dis_state, const ExchangeState* exchange_state)
    : path_(path),
      dispatcher_(dispatcher),
      logger_(logger),
      en_dis_state_(en_dis_state),
      exchange_state_(exchange_state) {}

template <typename Kind>
const char* StreamCommon<Kind>::EnDisStateName() const {
  return en_dis_state_->Name();
}

template <typename Kind>
void StreamCommon<Kind>::SetEnDisState(const EnDisState* state) {
  WriteLog<FsmStateChangeLog>(logger_, state->Name());
  en_dis_state_ = state;
}

template <typename Kind>
void StreamCommon<Kind>::SetExchangeState(const ExchangeState* state) {
  WriteLog<FsmStateChangeLog>(logger_, state->Name());
  exchange_state_ = state;
}

template <typename Kind>
std::int32_t StreamCommon<Kind>::DoInit(std::uint32_t endpoint_id, std::uint32_t path_id) {
  endpoint_id_ = endpoint_id;
  path_id_ = path_id;
  // This result stands when there is no dispatcher: no id is taken, and the state hears
  // InitFailure.
  std::int32_t outcome = kNotAllowed;
  if (dispatcher_ != nullptr) {
    id_ = dispatcher_->NewId();
    // Valid because Kind::Stream must derive from this class; the dispatcher needs the full stream
    // type.
    auto* stream = static_cast<typename Kind::Stream*>(this);
    outcome = RegistrationOutcome(logger_, (dispatcher_->*Kind::kRegister)(id_, stream, &baxti_stream_), baxti_stream_,
                                  Kind::kNullProxyLine);
  }
  if (outcome == kDone) {
    en_dis_state_->InitSuccess(*this);
    return kDone;
  }
  WriteLog<GenericErrorLog>(logger_, "Initialization failed");
  en_dis_state_->InitFailure(*this);
  return outcome;
}

template <typename Kind>
void StreamCommon<Kind>::ReportUnexpectedEvent() {
  WriteLog<GenericWarningLog>(logger_, "Event unexpected in current state");
}

template <typename Kind>
template <typename Line, typename Operation>
decltype(auto) StreamCommon<Kind>::RaiseWith(const char* name, Operation&& operation) {
  // The context lives until the operation returns, so lines logged by the handler fall inside it.
  // It is given the state names from before the event, even if the handler changes state.
  // decltype(auto) lets Init return its result and the others return nothing.
  typename Kind::ContextLog context(logger_, name, id_, path_id_, endpoint_id_, en_dis_state_->Name(),
                                    exchange_state_->Name());
  WriteLog<Line>(logger_);
  return operation();
}

template <typename Kind>
template <typename Operation>
decltype(auto) StreamCommon<Kind>::Raise(const char* name, Operation&& operation) {
  return RaiseWith<GenericIntEventLog>(name, operation);
}

template <typename Kind>
template <typename Operation>
decltype(auto) StreamCommon<Kind>::RaiseFromBaxti(const char* name, Operation&& operation) {
  return RaiseWith<GenericBaxtiEventLog>(name, operation);
}

template <typename Kind>
std::int32_t StreamCommon<Kind>::Init(std::uint32_t endpoint_id, std::uint32_t path_id) {
  return Raise("Init", [&] { return en_dis_state_->Init(*this, endpoint_id, path_id); });
}
template <typename Kind>
void StreamCommon<Kind>::PreEnable() {
  Raise("PreEnable", [&] { en_dis_state_->PreEnable(*this); });
}
template <typename Kind>
void StreamCommon<Kind>::Enable() {
  Raise("Enable", [&] { en_dis_state_->Enable(*this); });
}
template <typename Kind>
void StreamCommon<Kind>::Disable() {
  Raise("Disable", [&] { en_dis_state_->Disable(*this); });
}
template <typename Kind>
void StreamCommon<Kind>::Halt() {
  Raise("Halt", [&] { en_dis_state_->Halt(*this); });
}

template <typename Kind>
void StreamCommon<Kind>::TearDown(const char* name) {
  RaiseWith<GenericIntEventLog>(name, [&] {
    // The exchange state is told first, while the stream is still registered and its pointers are
    // set.
    exchange_state_->Destroy(*this);
    en_dis_state_->Destroy(*this);
    // An id of 0 means not registered. Clearing it afterwards keeps a second TearDown from
    // deregistering again.
    if (id_ != 0 && dispatcher_ != nullptr) (dispatcher_->*Kind::kDeregister)(id_);
    id_ = 0;
  });
  path_ = nullptr;
  dispatcher_ = nullptr;
  baxti_stream_ = nullptr;
  endpoint_id_ = path_id_ = 0;
}

}  // namespace EPF
