/*
 * Writes events to two log files, each preceded by those contexts of its thread that the file has
 * not had yet. Contexts enter and leave a per-thread stack, which keeps for each file the index of
 * the last context printed. Log filters an event, prints the pending contexts and then the event;
 * the pieces gather in one shared stream that Write empties into the files. One recursive mutex
 * guards the stacks and the stream, and Open must succeed before entries reach a file.
 */
#include "framework/logger.h"

#include <algorithm>
#include <new>

#include "platform/sync.h"

namespace EPF {

LogContext::LogContext(LoggerIface* logger) : logger_(logger) {
  if (logger_ != nullptr) index_ = logger_->PushContext(this);
}

LogContext::~LogContext() {
  if (logger_ != nullptr) logger_->PopContext(index_);
  logger_ = nullptr;
}

// The caller holds mutex_. A thread that has closed all its contexts still finds its empty stack
// here until another thread takes it over.
LoggerBase::ContextStack* LoggerBase::StackOfThisThread() {
  const std::uint32_t thread = kvt::sync::CurrentThreadId();
  for (ContextStack& stack : stacks_)
    if (stack.thread == thread) return &stack;
  return nullptr;
}

// Returns the zero-based depth of the context, or -1 when memory runs out. PopContext ignores a
// negative index, so such a context is simply missing from the log.
std::int32_t LoggerBase::PushContext(LogContext* context) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  try {
    ContextStack* stack = StackOfThisThread();
    if (stack == nullptr) {
      // An idle stack is handed on with its storage, so that an operation
      // whose lines are all filtered out allocates nothing.
      auto idle = std::find_if(stacks_.begin(), stacks_.end(),
                               [](const ContextStack& s) { return s.contexts.empty(); });
      if (idle != stacks_.end()) {
        idle->thread = kvt::sync::CurrentThreadId();
        idle->printed0 = idle->printed1 = -1;
        stack = &*idle;
      } else {
        stacks_.push_back(ContextStack{kvt::sync::CurrentThreadId(), {}, -1, -1});
        stack = &stacks_.back();
      }
    }
    stack->contexts.push_back(context);
    return static_cast<std::int32_t>(stack->contexts.size()) - 1;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

// Removes the context and all above it. If an outer context goes before an inner one, the later
// pop finds its index past the end and erases nothing.
void LoggerBase::PopContext(std::int32_t index) {
  if (index < 0) return;
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  ContextStack* stack = StackOfThisThread();
  if (stack == nullptr) return;
  auto& contexts = stack->contexts;
  if (static_cast<std::size_t>(index) < contexts.size())
    contexts.erase(contexts.begin() + index, contexts.end());
  // A context opened later at the same depth is printed again.
  const auto top = static_cast<std::int32_t>(contexts.size()) - 1;
  // With two contexts printed, printed0 is 1; closing the inner one makes top 0 and lowers
  // printed0 to 0, so the next context at index 1 counts as unprinted. An index already lower
  // stays as it is.
  stack->printed0 = std::min(stack->printed0, top);
  stack->printed1 = std::min(stack->printed1, top);
}

void LoggerBase::Log(LogEvent* event) {
  if (event == nullptr) return;
  const std::uint32_t mask = GetMask();
  std::int32_t severity = kInformation;
  std::int32_t destination = kBaxtiLog;
  bool with_context = true;
  if (!event->Filter(mask, severity, destination, with_context)) return;
  // Held over the contexts and all pieces of the event, so that lines of other threads cannot come
  // between them. Rejected events have returned before this point.
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  if (with_context) {
    if (ContextStack* stack = StackOfThisThread()) PrintPendingContexts(*stack, destination);
  }
  PrintPieces(*event, destination, severity);
}

void LoggerBase::PrintPendingContexts(ContextStack& stack, std::int32_t destination) {
  switch (destination) {
    case kOwnLog: return PrintContexts(stack, stack.printed0, kOwnLog);
    case kBaxtiLog: return PrintContexts(stack, stack.printed1, kBaxtiLog);
    default: break;
  }
  if (stack.printed0 == stack.printed1) {
    // Both files lack the same contexts: each is written once, to both.
    PrintContexts(stack, stack.printed0, kBothLogs);
    // PrintContexts moved only the index it was given. Without this copy the second file would get
    // the same contexts again.
    stack.printed1 = stack.printed0;
    return;
  }
  PrintContexts(stack, stack.printed0, kOwnLog);
  PrintContexts(stack, stack.printed1, kBaxtiLog);
}

// Advances printed, a reference to the stack's own index for one file. With printed at 0 and three
// contexts, it writes C2 and C3 and leaves printed at 2.
void LoggerBase::PrintContexts(ContextStack& stack, std::int32_t& printed, std::int32_t destination) {
  const auto count = static_cast<std::int32_t>(stack.contexts.size());
  for (std::int32_t i = printed + 1; i < count; ++i) {
    printed = i;
    stream_ << 'C' << (i + 1) << ": ";
    PrintPieces(*stack.contexts[static_cast<std::size_t>(i)], destination, kInformation);
  }
}

void LoggerBase::PrintPieces(Loggable& loggable, std::int32_t destination, std::int32_t severity) {
  bool complete = false;
  while (!complete) {
    complete = loggable.Print(stream_);
    Write(destination, severity);
  }
}

// Takes the mutex that Log already holds when it comes here through Write, hence the recursive
// type. Emptying the buffer does not reset error flags; clear does, or one failed insertion would
// silence later pieces.
std::string LoggerBase::TakeText() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  std::string text = stream_.str();
  stream_.str(std::string());
  stream_.clear();
  return text;
}

Logger::Logger(std::string name)
    : mask_("Logger", "EPF", 0),
      own_log_(QOL::Log::Private, false),
      baxti_log_(QOL::Log::Private, false),
      name_(std::move(name)) {}

std::int32_t Logger::Open() {
  try {
    std::string program;
    if (!QOL::UpperCaseProgramFileName(&program)) return 1;
    const std::string module = "EPF(" + name_ + ")";
    if (baxti_log_.Register(program, module, name_, "BAXTI.log") != 0) return 1;
    if (own_log_.Register(program, module, name_, name_ + ".log") != 0) return 1;
    return 0;
  } catch (const std::bad_alloc&) {
    return 1;
  }
}

void Logger::Write(std::int32_t destination, std::int32_t severity) {
  // Taken before the destination is looked at, so the stream is empty for the next piece whatever
  // happens to this one.
  const std::string text = TakeText();
  const auto level = static_cast<std::uint32_t>(severity);
  if (destination == kOwnLog || destination == kBothLogs) own_log_.AddEntry(QOL::Log::kToFile, level, 0, text);
  if (destination == kBaxtiLog || destination == kBothLogs) baxti_log_.AddEntry(QOL::Log::kToFile, level, 0, text);
}

}  // namespace EPF
