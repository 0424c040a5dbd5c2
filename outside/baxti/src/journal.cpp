/*
 * Keeps a bounded, numbered history of calls, callbacks and returns, and can copy it to a file.
 * Begin stores an unfinished entry and Finish completes it by sequence number, while Add stores a
 * finished one in a single step. Queries and WaitFor see finished entries only. One mutex guards
 * the entries, the counter and the file, and finishing an entry wakes the waiters.
 */
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "codec.h"
#include "outside/baxti_journal.h"
#include "platform/path.h"

namespace kvt::baxti {
namespace {

const char* KindText(Journal::Kind kind) {
  switch (kind) {
    case Journal::Kind::kCall:
      return "call";
    case Journal::Kind::kCallback:
      return "callback";
    case Journal::Kind::kReturn:
      return "return";
  }
  return "?";
}

// A name that stays below the root: relative, and never climbing.
bool IsConfinedName(std::string_view name) {
  // An embedded NUL would cut the name short once it is passed to open() as a C string.
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  const std::filesystem::path path{std::string(name)};
  if (path.is_absolute() || path.has_root_name() || path.has_root_directory()) return false;
  // Whole components are compared, so "a/../b" is refused but "a..b" passes.
  for (const auto& part : path) {
    if (part == "..") return false;
  }
  // Refuses names such as "logs/" that end in a separator and name no file.
  return path.has_filename();
}

}  // namespace

// A callback has no result and a return has no argument list; a return's first argument is shown
// as an id instead. A return named X with result 0 and args {12} gives "#7 return X = 0 id 12"
// when its seq is 7.
std::string Journal::Entry::Line() const {
  std::string line = "#" + std::to_string(seq) + " " + KindText(kind) + " " + name;
  if (kind != Kind::kReturn) {
    line += "(";
    for (std::size_t i = 0; i < args.size(); ++i) line += (i == 0 ? "" : ", ") + std::to_string(args[i]);
    line += ")";
  }
  if (kind != Kind::kCallback) line += " = " + std::to_string(result);
  if (kind == Kind::kReturn && !args.empty()) line += " id " + std::to_string(args[0]);
  for (const CapSet& set : caps) line += " " + DescribeCapSet(set);
  if (!note.empty()) line += " \"" + note + "\"";
  return line;
}

Journal::~Journal() { CloseFile(); }

std::uint64_t Journal::Begin(Entry entry) {
  std::lock_guard lock(mu_);
  // Numbering and appending under one lock keeps entries_ sorted by seq, which FindLocked relies
  // on.
  entry.seq = ++last_;
  entry.done = false;
  entries_.push_back(std::move(entry));
  while (entries_.size() > kKept) entries_.pop_front();
  return last_;
}

void Journal::Finish(std::uint64_t seq, std::int64_t result, std::string note) {
  {
    std::lock_guard lock(mu_);
    Entry* entry = FindLocked(seq);
    // The entry may have been pushed out by newer ones or removed by Clear; the result is then
    // dropped and nothing is written.
    if (entry == nullptr) return;
    entry->result = result;
    // An empty note keeps the one given to Begin.
    if (!note.empty()) entry->note = std::move(note);
    entry->done = true;
    // Lines are written on completion, so a call that finishes late appears in the file after
    // entries with higher numbers.
    WriteLocked(*entry);
  }
  changed_.notify_all();
}

std::uint64_t Journal::Add(Entry entry) {
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    seq = entry.seq = ++last_;
    entry.done = true;
    // Must come before the move below, which empties the entry.
    WriteLocked(entry);
    entries_.push_back(std::move(entry));
    while (entries_.size() > kKept) entries_.pop_front();
  }
  changed_.notify_all();
  return seq;
}

// Needs mu_ held, and the pointer is good only while it stays held. The search runs from the back,
// where recent entries are, and stops at the first smaller seq.
Journal::Entry* Journal::FindLocked(std::uint64_t seq) {
  if (entries_.empty() || seq < entries_.front().seq) return nullptr;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->seq == seq) return &*it;
    if (it->seq < seq) break;
  }
  return nullptr;
}

void Journal::WriteLocked(const Entry& entry) {
  if (file_ == nullptr) return;
  const std::string line = entry.Line() + "\n";
  std::fwrite(line.data(), 1, line.size(), file_);
  // Flushed per line so that finished entries reach the file even if the process later crashes.
  std::fflush(file_);
}

std::vector<Journal::Entry> Journal::Entries(std::uint64_t after) const {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  for (const Entry& e : entries_) {
    // The bound is exclusive: passing an earlier LastSeq() yields only what was numbered after it.
    if (e.seq > after && e.done) out.push_back(e);
  }
  return out;
}

std::vector<Journal::Entry> Journal::Find(std::string_view name, std::uint64_t after) const {
  std::vector<Entry> out = Entries(after);
  std::erase_if(out, [&](const Entry& e) { return e.name != name; });
  return out;
}

std::size_t Journal::Count(std::string_view name, std::uint64_t after) const {
  return Find(name, after).size();
}

std::optional<Journal::Entry> Journal::WaitFor(std::string_view name, std::chrono::milliseconds timeout,
                                               std::uint64_t after,
                                               const std::function<bool(const Entry&)>& match) const {
  std::unique_lock lock(mu_);
  std::optional<Entry> found;
  // The condition is tested before sleeping, so an entry already present returns at once. match
  // runs with mu_ held and must not call back into the journal.
  changed_.wait_for(lock, timeout, [&] {
    for (const Entry& e : entries_) {
      if (e.seq > after && e.done && e.name == name && (!match || match(e))) {
        // Copied, because the stored entry may be dropped once the lock is released. On timeout
        // the result stays empty.
        found = e;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::uint64_t Journal::LastSeq() const {
  std::lock_guard lock(mu_);
  return last_;
}

void Journal::Clear() {
  std::lock_guard lock(mu_);
  // last_ is kept, so numbers are not reused and marks taken earlier still work.
  entries_.clear();
}

err::Code Journal::OpenFile(std::string_view relative_name) {
  if (!IsConfinedName(relative_name)) return err::kInvalidParameter;
  const std::filesystem::path file = path::Root() / std::filesystem::path(std::string(relative_name));
  if (err::Code rc = path::EnsureDir(file.parent_path()); rc != err::kSuccess) return rc;
  // Existing content is discarded, and O_NOFOLLOW makes the open fail if the last component is a
  // symbolic link.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return err::LastError();
  std::FILE* stream = ::fdopen(fd, "w");
  if (stream == nullptr) {
    // Read before close(), which can overwrite errno.
    const err::Code rc = err::LastError();
    ::close(fd);
    return rc;
  }
  // Locked only once the new stream is ready, so a failed open leaves the current file in use.
  std::lock_guard lock(mu_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = stream;
  return err::kSuccess;
}

void Journal::CloseFile() {
  std::lock_guard lock(mu_);
  if (file_ != nullptr) std::fclose(file_);
  // Null makes WriteLocked skip the file and lets CloseFile run again harmlessly, as the
  // destructor may do.
  file_ = nullptr;
}

bool Journal::FileOpen() const {
  std::lock_guard lock(mu_);
  return file_ != nullptr;
}

Journal& GetJournal() {
  // Never destroyed: callbacks of a BAXTI that was never terminated may still
  // journal while the process exits.
  static Journal* journal = new Journal;
  return *journal;
}

}  // namespace kvt::baxti
