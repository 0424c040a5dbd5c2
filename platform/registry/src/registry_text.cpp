/*
 * Converts registry keys and values to a line-based text and back, and moves such documents in and
 * out of the registry database. Parse turns text into a Document of sections, each a key path with
 * its values, and Format does the reverse; Export and Import connect a Document to the stored
 * tree. Value data gets a readable form only when its bytes fit that form exactly and is written
 * as hex otherwise, so formatting and then parsing gives back the same type and bytes. The text
 * functions share no state, while Export and Import each work inside one Session.
 */
#include "platform/registry_text.h"

#include "platform/bytes.h"
#include "session.h"
#include "tree.h"

namespace kvt::registry::text {
namespace {

constexpr std::size_t kHexPerLine = 16;

// Bytes from 0x7F up count too, so UTF-8 text is escaped byte by byte and the output stays plain
// ASCII.
bool NeedsEscape(unsigned char c) { return c < 0x20 || c >= 0x7F; }

// The text form writes its hex digits in lower case.
void AppendHexByte(std::string* out, unsigned char c) { bytes::AppendHexByte(out, c, bytes::Case::kLower); }
using bytes::HexByteAt;

void AppendQuoted(std::string* out, const std::uint8_t* data, std::size_t size) {
  *out += '"';
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char c = data[i];
    switch (c) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      // ParseQuoted takes a single 0 after the backslash, not an octal number, so a digit that
      // follows the NUL keeps its own meaning.
      case '\0': *out += "\\0"; break;
      default:
        if (NeedsEscape(c)) {
          *out += "\\x";
          // ParseQuoted reads exactly two digits after \x, so in \x015 the 5 is a character of its
          // own.
          AppendHexByte(out, c);
        } else {
          *out += static_cast<char>(c);
        }
    }
  }
  *out += '"';
}

void AppendQuoted(std::string* out, std::string_view text) {
  AppendQuoted(out, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::string EscapePath(std::string_view path) {
  std::string out;
  // A first key named like the root is written so that it does not read as
  // the root prefix.
  const bool looks_like_root = detail::StripRoot(path) != path;
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    // A literal % has to be escaped because ParseSection decodes %HH. out.empty() holds only for
    // the first character, as each turn appends something: HKLM\hklm becomes %48KLM\hklm, which no
    // longer starts with the root prefix and decodes to the same path.
    if (c == '%' || NeedsEscape(c) || (looks_like_root && out.empty())) {
      out += '%';
      AppendHexByte(&out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

// REG_MULTI_SZ texts when the data has exactly the layout the form writes.
bool SplitMultiSz(const std::uint8_t* data, std::size_t size, std::vector<std::string_view>* texts) {
  const char* chars = reinterpret_cast<const char*>(data);
  std::size_t pos = 0;
  while (pos < size) {
    // A NUL where a text would start is the end mark and must be the last byte. "one\0two\0\0"
    // gives two texts and "\0" gives none, while "\0\0" is refused and so ends up as hex.
    if (chars[pos] == '\0') return pos + 1 == size;
    std::size_t end = pos;
    while (end < size && chars[end] != '\0') ++end;
    // The last text has no NUL, as in "a\0b". By then texts already holds "a", so the caller must
    // ignore the list when the result is false.
    if (end == size) return false;
    texts->emplace_back(chars + pos, end - pos);
    pos = end + 1;
  }
  return false;
}

// Tries the readable form that belongs to the type and falls back to hex when the bytes do not fit
// it. With wrap set, a long hex list is broken over lines; Parse joins them again, but ParseData
// alone refuses such breaks.
std::string FormatDataWrapped(Type type, const std::uint8_t* data, std::size_t size, bool wrap) {
  std::string out;
  // ParseTextData adds one NUL back, so exactly one is dropped here. Text without a final NUL, or
  // with no bytes at all, must go out as hex or it would come back one byte longer.
  const bool text_layout = size > 0 && data[size - 1] == 0;
  // The bytes are little-endian: 58 1b 00 00 is written as dword:00001b58. A kDword of another
  // size takes the hex form below.
  if (type == kDword && size == 4) {
    return "dword:" + bytes::HexNumber(bytes::ReadLe32(data), 8, bytes::Case::kLower);
  }
  if ((type == kSz || type == kExpandSz) && text_layout) {
    out = type == kSz ? "sz:" : "expand_sz:";
    // Further NULs before the last one stay in the quoted text as \0, so padding survives.
    AppendQuoted(&out, data, size - 1);
    return out;
  }
  std::vector<std::string_view> texts;
  if (type == kMultiSz && SplitMultiSz(data, size, &texts)) {
    out = "multi_sz:";
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) out += ',';
      AppendQuoted(&out, texts[i]);
    }
    return out;
  }
  // The type number in hex(N) is decimal and keeps types without a form of their own: type 11
  // gives hex(11):.
  out = type == kBinary ? "hex:" : "hex(" + std::to_string(type) + "):";
  for (std::size_t i = 0; i < size; ++i) {
    // The break comes after the comma, before bytes 16, 32 and so on. It never follows the last
    // byte, since a trailing backslash would make Parse swallow the next line.
    if (i > 0) out += (wrap && i % kHexPerLine == 0) ? ",\\\n  " : ",";
    AppendHexByte(&out, data[i]);
  }
  return out;
}

// Reads a quoted text at text[*at]; *at ends after the closing quote.
bool ParseQuoted(std::string_view text, std::size_t* at, std::string* out, std::string* error) {
  out->clear();
  std::size_t i = *at;
  if (i >= text.size() || text[i] != '"') {
    *error = "expected a quoted text";
    return false;
  }
  // Starts past the opening quote. *at moves only on success, so after a failure it still points
  // at the opening quote.
  for (++i; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      *at = i + 1;
      return true;
    }
    if (c != '\\') {
      *out += c;
      continue;
    }
    // A backslash as the last character leaves the loop and is reported as a missing closing
    // quote.
    if (++i >= text.size()) break;
    switch (text[i]) {
      case '\\': *out += '\\'; break;
      case '"': *out += '"'; break;
      case 'n': *out += '\n'; break;
      case 'r': *out += '\r'; break;
      case 't': *out += '\t'; break;
      case '0': *out += '\0'; break;
      case 'x': {
        int byte = HexByteAt(text, i + 1);
        if (byte < 0) {
          *error = "\\x needs two hex digits";
          return false;
        }
        *out += static_cast<char>(byte);
        // Leaves i on the second digit; the loop's own ++i then steps past it.
        i += 2;
        break;
      }
      default:
        *error = std::string("unknown escape \\") + text[i];
        return false;
    }
  }
  *error = "a quoted text has no closing quote";
  return false;
}

bool ParseHexList(std::string_view text, std::vector<std::uint8_t>* data, std::string* error) {
  data->clear();
  std::size_t i = 0;
  // Empty text is a valid list of no bytes, which is how hex: and hex(1): stand for empty data.
  while (i < text.size()) {
    int byte = HexByteAt(text, i);
    if (byte < 0) {
      *error = "a hex list takes two hex digits a byte, separated by commas";
      return false;
    }
    data->push_back(static_cast<std::uint8_t>(byte));
    i += 2;
    if (i == text.size()) break;
    // After a byte there must be a comma with something behind it, so "01," is refused rather than
    // read as one byte.
    if (text[i] != ',' || i + 1 == text.size()) {
      *error = "a hex list takes two hex digits a byte, separated by commas";
      return false;
    }
    ++i;
  }
  return true;
}

bool ParseTextData(std::string_view rest, std::vector<std::uint8_t>* data, std::string* error) {
  std::size_t at = 0;
  std::string text;
  if (!ParseQuoted(rest, &at, &text, error)) return false;
  if (at != rest.size()) {
    *error = "text after the closing quote";
    return false;
  }
  data->assign(text.begin(), text.end());
  // Restores the NUL that FormatDataWrapped left out, so sz:"" yields one zero byte and not empty
  // data.
  data->push_back(0);
  return true;
}

bool ParseMultiSz(std::string_view rest, std::vector<std::uint8_t>* data, std::string* error) {
  data->clear();
  std::size_t at = 0;
  while (at < rest.size()) {
    std::string text;
    if (!ParseQuoted(rest, &at, &text, error)) return false;
    // In the stored layout an empty text would read as the end mark, and a NUL inside a text would
    // split it in two.
    if (text.empty() || text.find('\0') != std::string::npos) {
      *error = "a multi_sz text can be neither empty nor hold NUL";
      return false;
    }
    data->insert(data->end(), text.begin(), text.end());
    data->push_back(0);
    if (at == rest.size()) break;
    // The ++at steps over the comma in the same test that refuses a comma at the end.
    if (rest[at] != ',' || ++at == rest.size()) {
      *error = "multi_sz texts are separated by commas";
      return false;
    }
  }
  // The end mark after the last text. With no texts it is the only byte, matching the form
  // multi_sz: with nothing behind it.
  data->push_back(0);
  return true;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Only the end loses a carriage return, which takes care of CR LF lines. Spaces inside quotes or
// brackets are not reached.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool ParseSection(std::string_view line, std::string* path, std::string* error) {
  // The last ] closes the line, so a key name may hold ] unescaped. Without any ], rfind gives
  // npos and the comparison fails as well.
  std::size_t close = line.rfind(']');
  if (close != line.size() - 1) {
    *error = "a [key] line must end with ]";
    return false;
  }
  // The root prefix is taken off before %HH is decoded: see EscapePath.
  std::string_view inner = detail::StripRoot(line.substr(1, close - 1));
  std::string decoded;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '%') {
      decoded += inner[i];
      continue;
    }
    int byte = HexByteAt(inner, i + 1);
    if (byte < 0) {
      *error = "% in a key path needs two hex digits";
      return false;
    }
    decoded += static_cast<char>(byte);
    i += 2;
  }
  std::vector<std::string_view> parts;
  // Splitting comes after decoding, so an encoded backslash (%5c) separates keys like a plain one.
  // The path is joined again from the parts, which drops a trailing backslash.
  err::Code rc = detail::SplitPath(decoded, false, &parts);
  if (rc != err::kSuccess) {
    *error = "bad key path (" + err::Describe(rc) + ")";
    return false;
  }
  if (parts.empty()) {
    *error = "a [key] line needs a key below HKEY_LOCAL_MACHINE";
    return false;
  }
  *path = detail::JoinPath({}, parts);
  return true;
}

bool ParseValueLine(std::string_view line, Value* value, std::string* error) {
  std::size_t at = 0;
  if (!ParseQuoted(line, &at, &value->name, error)) return false;
  if (detail::CheckValueName(value->name) != err::kSuccess) {
    *error = "a value name can be neither longer than 16383 bytes nor hold NUL";
    return false;
  }
  if (at >= line.size() || line[at] != '=') {
    *error = "expected = after the value name";
    return false;
  }
  return ParseData(line.substr(at + 1), &value->type, &value->data, error);
}

}  // namespace

std::string FormatData(Type type, const std::uint8_t* data, std::size_t size) {
  return FormatDataWrapped(type, data, size, false);
}

// Expects one complete data form without line breaks or outer spaces. On failure *type and *data
// may already have been changed, so callers should use them only after true.
bool ParseData(std::string_view text, Type* type, std::vector<std::uint8_t>* data, std::string* error) {
  if (StartsWith(text, "dword:")) {
    std::uint32_t v = 0;
    if (!bytes::ParseHexNumber(text.substr(6), 1, 8, &v)) {
      *error = "a dword takes 1 to 8 hex digits";
      return false;
    }
    *type = kDword;
    data->clear();
    bytes::AppendLe32(data, v);
    return true;
  }
  if (StartsWith(text, "sz:")) {
    *type = kSz;
    return ParseTextData(text.substr(3), data, error);
  }
  if (StartsWith(text, "expand_sz:")) {
    *type = kExpandSz;
    return ParseTextData(text.substr(10), data, error);
  }
  if (StartsWith(text, "multi_sz:")) {
    *type = kMultiSz;
    return ParseMultiSz(text.substr(9), data, error);
  }
  if (StartsWith(text, "hex:")) {
    *type = kBinary;
    return ParseHexList(text.substr(4), data, error);
  }
  if (StartsWith(text, "hex(")) {
    std::size_t close = text.find("):");
    // If "):" is missing, digits is empty and the check below returns before close + 2 is used. In
    // hex(11):01 close is 6, so digits is the two characters from index 4.
    std::string_view digits = text.substr(4, close == std::string_view::npos ? 0 : close - 4);
    std::uint64_t v = 0;
    // Ten digits are enough for 4294967295 and cannot overflow 64 bits, so the range check below
    // sees the true number.
    bool ok = !digits.empty() && digits.size() <= 10;
    for (char c : digits) {
      ok = ok && c >= '0' && c <= '9';
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (!ok || v > 0xFFFFFFFFu) {
      *error = "hex(N): takes a decimal type number";
      return false;
    }
    *type = static_cast<Type>(v);
    return ParseHexList(text.substr(close + 2), data, error);
  }
  *error = "unknown data form (dword:, sz:, expand_sz:, multi_sz:, hex:, hex(N):)";
  return false;
}

// Collects into a local document and moves it to *doc at the end, so a failure leaves *doc empty.
// Sections and values keep their order, and repeated ones are not merged.
bool Parse(std::string_view text, Document* doc, ParseError* error) {
  doc->clear();
  Document out;
  std::size_t line_no = 0;
  std::size_t pos = 0;
  auto next_line = [&](std::string_view* line) {
    if (pos >= text.size()) return false;
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    *line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    ++line_no;
    return true;
  };
  auto fail = [&](std::size_t at, std::string message) {
    error->line = at;
    error->message = std::move(message);
    return false;
  };
  std::string_view line;
  while (next_line(&line)) {
    // Errors name the line where an entry starts, even when a continued hex list has read further
    // lines.
    const std::size_t first = line_no;
    if (line.empty() || line.front() == ';') continue;
    std::string message;
    if (line.front() == '[') {
      Section section;
      if (!ParseSection(line, &section.path, &message)) return fail(first, message);
      out.push_back(std::move(section));
      continue;
    }
    if (line.front() != '"') return fail(first, "expected a [key] line or a \"name\"=data line");
    if (out.empty()) return fail(first, "a value before the first [key] line");
    // A hex list goes on over lines that end in a backslash.
    std::string joined(line);
    while (!joined.empty() && joined.back() == '\\' && joined.find("=hex") != std::string::npos) {
      // next_line trims the indentation, so "hex:01,\" followed by "  02" joins to "hex:01,02".
      joined.pop_back();
      std::string_view more;
      if (!next_line(&more)) return fail(first, "the file ends inside a continued hex list");
      joined += more;
    }
    Value value;
    if (!ParseValueLine(joined, &value, &message)) return fail(first, message);
    out.back().values.push_back(std::move(value));
  }
  *doc = std::move(out);
  return true;
}

std::string Format(const Document& doc) {
  std::string out;
  for (const Section& section : doc) {
    // A blank line goes between sections, not before the first.
    if (!out.empty()) out += '\n';
    out += '[' + EscapePath(section.path) + "]\n";
    for (const Value& value : section.values) {
      AppendQuoted(&out, value.name);
      out += '=';
      out += FormatDataWrapped(value.type, value.data.data(), value.data.size(), true);
      out += '\n';
    }
  }
  return out;
}

// Writes one section for the asked key and each key below it, with paths in stored case. Keys
// without values get a section too, so that Import can create them again.
err::Code Export(std::string_view key_path, Document* doc) {
  if (doc == nullptr) return err::kInvalidParameter;
  doc->clear();
  std::vector<std::string_view> parts;
  err::Code rc = detail::SplitPath(key_path, true, &parts);
  if (rc != err::kSuccess) return rc;
  detail::Session s(detail::Use::kRead);
  if (s.rc() != err::kSuccess) return s.rc();
  detail::Db& db = s.db();
  return db.Read([&]() -> err::Code {
    std::int64_t top = 0;
    std::string top_path;
    err::Code step = detail::Resolve(db, detail::kRootId, parts, &top);
    if (step == err::kSuccess) step = detail::StoredPath(db, top, &top_path);
    // Depth first, each key's subkeys in order.
    std::vector<std::pair<std::int64_t, std::string>> pending{{top, top_path}};
    while (step == err::kSuccess && !pending.empty()) {
      // The pair is moved out first because pop_back destroys the element.
      auto [id, path] = std::move(pending.back());
      pending.pop_back();
      // The root gets no section: its path is empty, and Parse refuses an empty [key] line.
      if (id != detail::kRootId) {
        Section section{path, {}};
        step = detail::ListValues(db, id, &section.values);
        doc->push_back(std::move(section));
      }
      std::vector<std::pair<std::int64_t, std::string>> children;
      if (step == err::kSuccess) step = detail::ListSubKeys(db, id, &children);
      // The stack hands back the last entry first, so subkeys are pushed in reverse to come out in
      // listed order, each followed by its own subtree.
      for (auto it = children.rbegin(); it != children.rend(); ++it)
        pending.emplace_back(it->first, path.empty() ? it->second : path + '\\' + it->second);
    }
    // Drops the sections gathered before the error, so a caller does not get part of a tree.
    if (step != err::kSuccess) doc->clear();
    return step;
  });
}

// Checks every path and value name before the write session is opened, then writes all sections in
// one transaction. An error on the way undoes the sections already written.
err::Code Import(const Document& doc, bool keep_existing) {
  for (const Section& section : doc) {
    std::vector<std::string_view> parts;
    err::Code rc = detail::SplitPath(section.path, false, &parts);
    if (rc != err::kSuccess) return rc;
    for (const Value& value : section.values) {
      if ((rc = detail::CheckValueName(value.name)) != err::kSuccess) return rc;
    }
  }
  detail::Session s(detail::Use::kWrite);
  if (s.rc() != err::kSuccess) return s.rc();
  detail::Db& db = s.db();
  return s.Write([&]() -> err::Code {
    for (const Section& section : doc) {
      std::vector<std::string_view> parts;
      std::int64_t id = 0;
      err::Code rc = detail::SplitPath(section.path, false, &parts);
      // Missing keys are created here, so a section without values still leaves its key behind.
      if (rc == err::kSuccess) rc = detail::CreatePath(db, detail::kRootId, parts, &id, nullptr);
      for (std::size_t i = 0; rc == err::kSuccess && i < section.values.size(); ++i) {
        const Value& value = section.values[i];
        // The empty callback makes this a mere test for the name. If the document repeats a value,
        // the second finds the first already written and is skipped.
        if (keep_existing &&
            detail::VisitValue(db, id, value.name, [](Type, const std::uint8_t*, std::size_t) {}) == err::kSuccess)
          continue;
        rc = detail::PutValue(db, id, value.name, value.type, value.data.data(), value.data.size());
      }
      if (rc != err::kSuccess) return rc;
    }
    return err::kSuccess;
  });
}

}  // namespace kvt::registry::text
