/*
 * Small value holders: a set of bit flags, an array header kept as raw members, and a thin wrapper
 * over a caller's C string. StrLite stores just the pointer, so its edits happen in the caller's
 * buffer, which must outlive the wrapper. Its methods accept a null pointer as a string without
 * text.
 */
#include <cctype>
#include <cstring>

#include "outside/basekit.h"

FlaggedObject::FlaggedObject() : flags_(0) {}
FlaggedObject& FlaggedObject::operator=(const FlaggedObject& other) {
  flags_ = other.flags_;
  return *this;
}
int FlaggedObject::getFlags() const { return flags_; }
bool FlaggedObject::isAllFlagSet(int mask) const { return (flags_ & mask) == mask; }
// Returns the matching bits rather than 0 or 1: flags 6 with mask 4 gives 4.
int FlaggedObject::isAnyFlagSet(int mask) const { return flags_ & mask; }
void FlaggedObject::setFlag(int mask) { flags_ |= mask; }
void FlaggedObject::resetFlag(int mask) { flags_ &= ~mask; }

GenericArray::GenericArray(std::int32_t capacity) : members_{} { members_[2] = capacity; }
GenericArray::GenericArray(const GenericArray& other) { std::memcpy(members_, other.members_, sizeof members_); }
GenericArray& GenericArray::operator=(const GenericArray& other) {
  std::memcpy(members_, other.members_, sizeof members_);
  return *this;
}
GenericArray::~GenericArray() = default;
std::int32_t GenericArray::entries() const { return members_[3]; }
std::int32_t GenericArray::capacity() const { return members_[2]; }
void GenericArray::setEntries(std::int32_t entries) { members_[3] = entries; }

StrLite::StrLite(char* text) : text_(text) {}
StrLite::~StrLite() = default;
namespace {
// Null equals just null, so a null text and "" differ; strcmp must not be given a null.
bool SameText(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}
}  // namespace

bool StrLite::operator==(const StrLite& other) const { return SameText(text_, other.text_); }
bool StrLite::operator==(const char* text) const { return SameText(text_, text); }
StrLite& StrLite::operator+=(const StrLite& other) { return *this += other.text_; }
StrLite& StrLite::operator+=(const char* text) {
  // Appends in place with no bounds check, so the caller's buffer needs room for both texts and
  // the terminator. memmove allows overlap: appending "ab" to itself copies 3 bytes to offset 2,
  // over its own terminator, and gives "abab".
  if (text_ != nullptr && text != nullptr) std::memmove(text_ + std::strlen(text_), text, std::strlen(text) + 1);
  return *this;
}
StrLite& StrLite::operator=(const StrLite& other) {
  text_ = other.text_;
  return *this;
}
StrLite& StrLite::operator=(char* text) {
  text_ = text;
  return *this;
}
StrLite::operator char*() const { return text_; }
std::size_t StrLite::len() const { return text_ == nullptr ? 0 : std::strlen(text_); }
void StrLite::upper() {
  // The unsigned char cast is needed because toupper is undefined for negative values other than
  // EOF.
  for (char* p = text_; p != nullptr && *p != '\0'; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
}
void StrLite::lower() {
  for (char* p = text_; p != nullptr && *p != '\0'; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
}
char* StrLite::strchr(int c) const { return text_ == nullptr ? nullptr : std::strchr(text_, c); }
char* StrLite::strrchr(int c) const { return text_ == nullptr ? nullptr : std::strrchr(text_, c); }
