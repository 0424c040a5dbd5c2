/*
 * Turns one line of a script into a Line: the text is cut into words, the first picks the verb,
 * the second must be a plain library name, and what follows becomes export names or typed
 * arguments. ParseLine drives this, calling SplitWords once and then ParseArg for each argument of
 * a call or text line. A failure comes back as false with a message in error. QuoteBuffer works in
 * the other direction and renders raw buffer bytes as one printable quoted string.
 */
#include "helmhost/script.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/bytes.h"

namespace kvt::helmhost {

namespace {

// The quotes themselves are dropped from text, so quoted is what later tells "5" the text from 5
// the number, and a quoted # from a comment.
struct Word {
  std::string text;
  bool quoted = false;
};

// Appends to words and leaves those already found in place when it fails. An empty pair of quotes
// still gives a word, with empty text.
bool SplitWords(const std::string& text, std::vector<Word>* words, std::string* error) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t' || text[i] == '\r') {
      ++i;
      continue;
    }
    Word word;
    // A word may start bare and go on quoted (buf="a b").
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r') {
      if (text[i] != '"') {
        word.text += text[i++];
        continue;
      }
      word.quoted = true;
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const char c = text[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash escapes only a quote or another backslash; before any other character it
        // stays in the text, so "C:\x" keeps its backslash.
        if (c == '\\' && i < text.size() && (text[i] == '"' || text[i] == '\\')) {
          word.text += text[i++];
        } else {
          word.text += c;
        }
      }
      if (!closed) {
        *error = "unterminated quote";
        return false;
      }
    }
    words->push_back(std::move(word));
  }
  return true;
}

// Base 0 lets the prefix choose: 0x10 is 16, 010 is 8 and 10 is 10. The whole text must be used
// up, so 12ab is refused.
bool Number(const std::string& text, std::int64_t* out) {
  if (text.empty()) return false;
  // strtoll reports overflow through errno and does not clear it on success, so an older error
  // would otherwise be taken for one of its own.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  // The range joins signed and unsigned 32-bit values, so -1 and 0xFFFFFFFF both pass.
  if (value < -2147483648LL || value > 4294967295LL) return false;
  *out = value;
  return true;
}

bool ParseArg(const Word& word, Arg* arg, std::string* error) {
  const std::string& t = word.text;
  // Quotes force text, so "null" and "5" are not read as keywords or numbers. Words starting with
  // buf= are let through, because quotes are how a buffer gets spaces.
  if (word.quoted && t.rfind("buf=", 0) != 0) {
    *arg = {Arg::kText, t, 0};
    return true;
  }
  if (t == "buf") {
    *arg = {Arg::kBuffer, "", 0};
    return true;
  }
  if (t.rfind("buf=", 0) == 0) {
    std::string init = t.substr(4);
    // The hex form works only unquoted; buf="hex:00" fills the buffer with those six characters.
    if (!word.quoted && init.rfind("hex:", 0) == 0) {
      const std::string hex = init.substr(4);
      if (hex.size() % 2 != 0) {
        *error = "odd number of hex digits in " + t;
        return false;
      }
      std::string bytes;
      for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int byte = kvt::bytes::HexByteAt(hex, i);
        if (byte < 0) {
          *error = "not a hex digit in " + t;
          return false;
        }
        bytes += static_cast<char>(byte);
      }
      init = bytes;
    }
    // At least one byte of the buffer stays beyond the initial content. The message spells the
    // limit out, so it has to change together with kBufferSize.
    if (init.size() > kBufferSize - 1) {
      *error = "buffer text longer than 2047 bytes";
      return false;
    }
    *arg = {Arg::kBuffer, init, 0};
    return true;
  }
  if (t == "null") {
    *arg = {Arg::kNull, "", 0};
    return true;
  }
  if (t == "int" || t.rfind("int=", 0) == 0) {
    std::int64_t start = 0;
    // A bare int starts at 0. int= with nothing after it passes an empty text to Number, which
    // refuses it.
    if (t.size() > 3 && !Number(t.substr(4), &start)) {
      *error = "not a number in " + t;
      return false;
    }
    *arg = {Arg::kIntCell, "", start};
    return true;
  }
  std::int64_t number = 0;
  if (Number(t, &number)) {
    *arg = {Arg::kInt, "", number};
    return true;
  }
  *arg = {Arg::kText, t, 0};
  return true;
}

}  // namespace

// The slash is not in the accepted set and both dot names are refused, so a name cannot carry a
// path.
bool PlainLibraryName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
          c == '-'))
      return false;
  }
  return true;
}

// A blank or comment line succeeds too, leaving the verb of a fresh Line, so callers must look at
// the verb before acting. After a failure the line may be partly filled.
bool ParseLine(const std::string& text, Line* line, std::string* error) {
  *line = Line();
  std::vector<Word> words;
  if (!SplitWords(text, &words, error)) return false;
  if (words.empty() || (!words[0].quoted && words[0].text[0] == '#')) return true;
  const std::string& verb = words[0].text;
  if (verb == "load") line->verb = Line::kLoad;
  else if (verb == "resolve") line->verb = Line::kResolve;
  else if (verb == "call") line->verb = Line::kCall;
  else if (verb == "text") line->verb = Line::kText;
  else {
    *error = "unknown verb \"" + verb + "\"";
    return false;
  }
  if (words.size() < 2 || !PlainLibraryName(words[1].text)) {
    *error = "a library name of [A-Za-z0-9_.-] must follow " + verb;
    return false;
  }
  line->library = words[1].text;
  if (line->verb == Line::kLoad) {
    if (words.size() != 2) {
      *error = "load takes only a library name";
      return false;
    }
    return true;
  }
  if (words.size() < 3) {
    *error = verb + " needs an export name";
    return false;
  }
  if (line->verb == Line::kResolve) {
    for (std::size_t i = 2; i < words.size(); ++i) line->names.push_back(words[i].text);
    return true;
  }
  line->names.push_back(words[2].text);
  int buffers = 0;
  for (std::size_t i = 3; i < words.size(); ++i) {
    Arg arg;
    if (!ParseArg(words[i], &arg, error)) return false;
    if (arg.kind == Arg::kBuffer && ++buffers > 1) {
      *error = "at most one buffer";
      return false;
    }
    line->args.push_back(std::move(arg));
  }
  // Checked after the loop, so a malformed seventh argument is reported as malformed and not as
  // one too many.
  if (line->args.size() > kMaxArgs) {
    *error = "at most six arguments";
    return false;
  }
  return true;
}

// Trailing zero bytes are dropped and inner ones shown as \0, so e t h 0 followed by zeros prints
// as "eth0". A buffer of zeros only, or of size 0, prints as "".
std::string QuoteBuffer(const unsigned char* data, std::size_t size) {
  std::size_t end = size;
  while (end > 0 && data[end - 1] == 0) --end;
  std::string out = "\"";
  for (std::size_t i = 0; i < end; ++i) {
    const unsigned char c = data[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == 0) {
      out += "\\0";
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace kvt::helmhost
