/*
 * Turns what the doubles and the fake BAXTI do into lines of text a test can compare. Note adds a
 * marked entry to the journal that also records the library's calls, so Trace can give both back
 * in one sequence. The logger, controller and path doubles report through Note, and path doubles
 * stand in for real paths while a PathDoubles object lives.
 */
#include "framework/testing/doubles.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "framework/results.h"

namespace EPF::testing {
namespace {

// Calls that only produce text are left out of traces, so that wording a log line does not change
// what a test expects.
bool IsTextFunction(std::string_view name) {
  static constexpr std::array<std::string_view, 4> kTexts = {"BAXTI_ResultText", "BAXTI_CapEntryText",
                                                             "BAXTI_CodecName", "BAXTI_JitterName"};
  return std::find(kTexts.begin(), kTexts.end(), name) != kTexts.end();
}

// Tells our notes from other callback entries in the journal, which Trace skips.
constexpr std::string_view kNoteMark = "note:";
bool g_notes = true;

}  // namespace

// Switches off notes only, for the whole process; library calls still show up in a trace.
void SetNotesEnabled(bool enabled) { g_notes = enabled; }

void Note(const std::string& text) {
  if (!g_notes) return;
  kvt::baxti::Journal::Entry entry;
  entry.kind = kvt::baxti::Journal::Kind::kCallback;
  entry.name = std::string(kNoteMark) + text;
  kvt::baxti::GetJournal().Add(std::move(entry));
}

std::vector<std::string> Trace(std::uint64_t mark) {
  using Kind = kvt::baxti::Journal::Kind;
  std::vector<std::string> trace;
  for (const auto& e : kvt::baxti::GetJournal().Entries(mark)) {
    if (e.kind == Kind::kCallback && e.name.rfind(kNoteMark, 0) == 0) {
      trace.push_back(e.name.substr(kNoteMark.size()));
    } else if (e.kind == Kind::kCall && !IsTextFunction(e.name)) {
      std::string line = e.name + "(";
      for (std::size_t i = 0; i < e.args.size(); ++i) line += (i == 0 ? "" : ", ") + std::to_string(e.args[i]);
      line += ")";
      // A zero result is left out: arguments 1 and 2 with result 9 end in "(1, 2) = 9", with
      // result 0 in "(1, 2)".
      if (e.result != 0) line += " = " + std::to_string(e.result);
      trace.push_back(line);
    }
  }
  return trace;
}

void RecordingLogger::Write(std::int32_t destination, std::int32_t severity) {
  std::string text = TakeText();
  if (text.rfind("Changing state to ", 0) == 0) Note(text);
  if (severity == kWarning) Note("warning " + text);
  // The text is moved away here, so both notes have to be made first.
  lines_.push_back({destination, severity, std::move(text)});
}

std::vector<std::string> RecordingLogger::Lines(std::int32_t file) const {
  std::vector<std::string> texts;
  for (const LoggedLine& line : lines_)
    if (line.destination == file || line.destination == kBothLogs) texts.push_back(line.text);
  return texts;
}

// A null set gives empty brackets, and a count beyond the array is cut at its size.
void RecordingController::UpdateCapabilities(CapSet* caps) {
  std::string codecs;
  for (int i = 0; caps != nullptr && i < caps->count && i < BAXTI_MAX_CAP_ENTRIES; ++i)
    codecs += (i == 0 ? "" : ",") + std::to_string(caps->entries[i].codec);
  Note("controller UpdateCapabilities(" + codecs + ")");
}

PathDouble::PathDouble(MediaProxyIfaceForPath* proxy, BaxtiDispatcherIface* dispatcher)
    : media_proxy(proxy), dispatcher_(dispatcher) {}

// Leaves the list on destruction, so that Made holds no dangling pointers.
PathDouble::~PathDouble() {
  auto& made = PathDoubles::Made();
  made.erase(std::remove(made.begin(), made.end(), this), made.end());
  Note("path " + std::to_string(id_) + " destroyed");
}

std::int32_t PathDouble::Init(std::uint32_t) {
  id_ = dispatcher_->NewId();
  return kDone;
}

PathDoubles::PathDoubles()
    : previous_(Path::InstallFactory([](MediaProxyIfaceForPath* proxy, BaxtiDispatcherIface* dispatcher,
                                        LoggerIface*, Path** path) -> std::int32_t {
        auto* made = new PathDouble(proxy, dispatcher);
        // The list only observes; the path itself is handed to the caller through the out
        // parameter.
        Made().push_back(made);
        *path = made;
        return kDone;
      })) {}

// Puts back the factory found at construction, so nested objects must end in reverse order.
PathDoubles::~PathDoubles() { Path::InstallFactory(previous_); }

std::vector<PathDouble*>& PathDoubles::Made() {
  static std::vector<PathDouble*> made;
  return made;
}

}  // namespace EPF::testing
