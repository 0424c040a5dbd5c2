/*
 * Helpers for record fields: lookups of standard values through a short-lived SSInfo, placeholder
 * callbacks that just report success, a character check and hex conversion. The record lookups
 * write up to kFieldBuffer bytes, so the caller's buffer must be that large.
 */
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "outside/basekit.h"
#include "platform/bytes.h"

#ifndef KVT_VERSION_TEXT
#define KVT_VERSION_TEXT "0"
#endif

namespace {

constexpr std::size_t kFieldBuffer = 2048;

}  // namespace

// Returns 1 if it answered the field and 0 otherwise; a failed lookup also gives 0. The local
// buffer keeps out untouched unless the lookup succeeds.
int handleStdFlds(const char* record, const char* field, char* out) {
  if (record == nullptr || field == nullptr || out == nullptr) return 0;
  const bool fields = ::strcasecmp(field, kBasekitFields) == 0;
  if (!fields && ::strcasecmp(field, "Components") != 0) return 0;
  SSInfo info;
  if (!info.isOK()) return 0;
  char list[kFieldBuffer];
  const int rc = fields ? info.getFields(record, list, sizeof list) : info.getComponents(record, list, sizeof list);
  if (rc <= 0) return 0;
  std::memcpy(out, list, std::strlen(list) + 1);
  return 1;
}

int getDescr(const char* record, char* out) {
  if (out == nullptr) return ZDR_ERR(kBasekitModule, 4, kBasekitReadValue);
  SSInfo info;
  return info.getValue(record, "Descr", out, kFieldBuffer);
}

int getVersion(const char* record, char* out) {
  if (out == nullptr) return ZDR_ERR(kBasekitModule, 4, kBasekitReadValue);
  SSInfo info;
  const int rc = info.getValue(record, "Version", out, kFieldBuffer);
  // A record with an empty version reports the build's version text instead; a failed lookup keeps
  // its error code.
  if (rc > 0 && out[0] == '\0') std::snprintf(out, kFieldBuffer, "%s", KVT_VERSION_TEXT);
  return rc;
}

int dummyGetProc(const char*, char*) { return 1; }
int dummySetProc(const char*, char*) { return 1; }
int dummyVerifyProc(const char*, char*) { return 1; }

// An empty text passes and null does not. Blanks are allowed just when flag is exactly 1. The
// explicit ranges keep the result independent of the locale.
bool isAlphaNumeric(const char* text, int flag) {
  if (text == nullptr) return false;
  for (const char* p = text; *p != '\0'; ++p) {
    const char c = *p;
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    (flag == 1 && c == ' ');
    if (!ok) return false;
  }
  return true;
}

// Needs two digits for each byte plus the terminator: 3 bytes take a 7-byte buffer and return 6.
// The count returned leaves out the terminator.
int bin2Str(const void* data, std::size_t size, char* out, std::size_t out_size) {
  if (out == nullptr || (data == nullptr && size != 0) || out_size < size * 2 + 1)
    return ZDR_ERR(kBasekitModule, 4, kBasekitBadValue);
  *kvt::bytes::WriteHex(out, {static_cast<const std::uint8_t*>(data), size}) = '\0';
  return static_cast<int>(size * 2);
}

// Returns the number of bytes decoded: "0aff" stores 0x0a and 0xff and gives 2. Empty text gives 0
// and may come with a null out.
int str2Bin(const char* text, void* out, std::size_t out_size) {
  if (text == nullptr) return ZDR_ERR(kBasekitModule, 4, kBasekitBadValue);
  const std::size_t length = std::strlen(text);
  if (length % 2 != 0 || length / 2 > out_size || (out == nullptr && length != 0))
    return ZDR_ERR(kBasekitModule, 5, kBasekitBadValue);
  auto* bytes = static_cast<unsigned char*>(out);
  const std::string_view digits(text, length);
  for (std::size_t i = 0; i < length / 2; ++i) {
    const int byte = kvt::bytes::HexByteAt(digits, 2 * i);
    // Bytes decoded before a bad digit stay in out: "01zz" fails after storing 0x01.
    if (byte < 0) return ZDR_ERR(kBasekitModule, 5, kBasekitBadValue);
    bytes[i] = static_cast<unsigned char>(byte);
  }
  return static_cast<int>(length / 2);
}
