#pragma once
// The form every set-side state machine takes: one class per state, one
// static instance of each (holding no data, so one serves all 92 sets), an
// abstract state class of the owner with a default handler per event, and a
// state holder: the index of the current state in a fixed table. A handler
// changes state by storing a new index; there is no entry or exit action.
// Handlers store their next state before any call that can come back into
// their machine.

#include <cstddef>
#include <cstdint>

namespace kvt::vorx {

class tState {
 public:
  virtual ~tState() = default;
  // The run-time class name of the state ("tPmcConnected").
  virtual const char* ClassName() const = 0;
  // "***> Unexpected event in class <name>", at every level.
  void LogUnexpectedEvent() const;
};

// "[<class>::<event>:<set index>]" while LoggingLevel is 3 or more.
void TraceSetSideEvent(const char* class_name, const char* event, int set_index);

template <typename StateBase, std::size_t N>
class tStateHolder {
 public:
  using Table = const StateBase* const (&)[N];
  explicit tStateHolder(Table table) : table_(table) {}

  void SetState(std::int32_t index) { index_ = index; }
  std::int32_t GetState() const { return index_; }
  // The index is only ever set to a state number, so it always names one.
  const StateBase& Current() const { return *table_[static_cast<std::size_t>(index_)]; }

 private:
  Table table_;
  std::int32_t index_ = 0;
};

}  // namespace kvt::vorx
