/*
 * Cuts a private copy of a text into C strings at separator characters, read by index or through a
 * cursor. Setting a new text splits again and rewinds the cursor. Returned pointers lead into the
 * copy, so they must not outlive the next setBuf.
 */
#include <cstring>
#include <strings.h>

#include "outside/basekit.h"

const char kBasekitComma[] = ",";
const char kBasekitFields[] = "Fields";

TokenList::TokenList() : separators_(kBasekitComma) {}

TokenList::TokenList(const char* buffer, const char* separators)
    : separators_(separators == nullptr ? kBasekitComma : separators) {
  setBuf(buffer);
}

void TokenList::setBuf(const char* buffer) {
  copy_ = buffer == nullptr ? std::string() : std::string(buffer);
  Split();
}

void TokenList::Split() {
  starts_.clear();
  count_ = 0;
  position_ = 0;
  if (copy_.empty()) return;
  std::size_t start = 0;
  // Runs one step past the last character to end the final token: "a,,b" gives starts 0, 2 and 3,
  // the middle token empty.
  for (std::size_t i = 0; i <= copy_.size(); ++i) {
    if (i == copy_.size() || separators_.find(copy_[i]) != std::string::npos) {
      starts_.push_back(start);
      ++count_;
      if (i < copy_.size()) copy_[i] = '\0';
      start = i + 1;
    }
  }
}

const char* TokenList::operator[](int index) const {
  if (index < 0 || index >= count_) return nullptr;
  return copy_.c_str() + starts_[static_cast<std::size_t>(index)];
}

const char* TokenList::first() {
  position_ = 0;
  return next();
}

const char* TokenList::next() {
  if (position_ >= count_) return nullptr;
  return (*this)[position_++];
}

bool TokenList::hasMatch(const char* text) const {
  if (text == nullptr) return false;
  for (int i = 0; i < count_; ++i) {
    if (::strcasecmp((*this)[i], text) == 0) return true;
  }
  return false;
}

int TokenList::getTokenCount() const { return count_; }
// Index of the token next() would return, so 1 after first() on a non-empty list.
int TokenList::getCurPosition() const { return position_; }
