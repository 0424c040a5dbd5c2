#pragma once
/*
 * The registry's text form: what kvtreg exports and imports, and the form of
 * the test fixtures and of the packaged defaults. It is line based, sorted
 * without regard to case, ASCII only, and round-trips every value exactly:
 *
 *   ; a comment
 *   [SYSTEM\CurrentControlSet\Services\VORX\Configuration]
 *   "AdvertisementLogo"=sz:"    Quorel Networks     "
 *   "HVOPort1"=dword:00001b58
 *   "CodecInfo"=hex:00,00,00,00,03,00,00,00,01,00,00,00,32,00,00,00,\
 *     00,00,00,00
 *   "Servers"=multi_sz:"one","two"
 *   "Path"=expand_sz:"%QRLogs%\\Qrv"
 *   ""=sz:"the key's default value"
 *
 * A section is a key path below HKEY_LOCAL_MACHINE in brackets; in it '%',
 * control and non-ASCII bytes are written %HH. Names and texts are quoted,
 * with \\ \" \n \r \t \0 and \xHH escapes. The data forms:
 *   dword:HHHHHHHH       REG_DWORD of 4 bytes (1 to 8 hex digits on input)
 *   sz:"text"            REG_SZ: the text and one terminating NUL
 *   expand_sz:"text"     REG_EXPAND_SZ, the same layout
 *   multi_sz:"a","b"     REG_MULTI_SZ: each text and its NUL, then a NUL
 *   hex:01,02            REG_BINARY
 *   hex(N):01,02         any type N (decimal), for data that fits none of
 *                        the forms above (a DWORD of 3 bytes, a REG_SZ
 *                        without its NUL ...)
 * A hex list may go on over lines ending in a backslash.
 */

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/registry.h"

namespace kvt::registry::text {

struct Value {
  std::string name;
  Type type = kNone;
  std::vector<std::uint8_t> data;
  bool operator==(const Value&) const = default;
};

struct Section {
  std::string path;  // below HKEY_LOCAL_MACHINE, without a root prefix
  std::vector<Value> values;
  bool operator==(const Section&) const = default;
};

using Document = std::vector<Section>;

struct ParseError {
  std::size_t line = 0;  // 1-based
  std::string message;
};

// Parses a whole text. On failure returns false with the first bad line in
// *error and leaves *doc empty.
bool Parse(std::string_view text, Document* doc, ParseError* error);
std::string Format(const Document& doc);

// One value's data part alone, as `kvtreg read` prints it and `kvtreg write`
// takes it: "dword:00001b58", "sz:\"text\"" ...
std::string FormatData(Type type, const std::uint8_t* data, std::size_t size);
bool ParseData(std::string_view text, Type* type, std::vector<std::uint8_t>* data, std::string* error);

// A key and everything below it (the whole registry for the empty path), read
// as one consistent snapshot: keys depth first and values, each in
// case-insensitive order, names in the case they were created with.
err::Code Export(std::string_view key_path, Document* doc);

// Creates every section's key and sets its values in one transaction: on any
// failure nothing is changed. With keep_existing a value that is already
// there is left as it is.
err::Code Import(const Document& doc, bool keep_existing);

}  // namespace kvt::registry::text
