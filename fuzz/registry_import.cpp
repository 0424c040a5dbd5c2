// The registry's text form as kvtreg import reads it: whatever the input, the
// parser either names a line or yields a document that formats to a text
// which parses back to the same document and formats to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/registry_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace text = kvt::registry::text;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  text::Document doc;
  text::ParseError error;
  if (!text::Parse(input, &doc, &error)) {
    if (error.line == 0 || error.message.empty() || !doc.empty()) std::abort();
    return 0;
  }
  const std::string once = text::Format(doc);
  text::Document again;
  if (!text::Parse(once, &again, &error) || again != doc) std::abort();
  if (text::Format(again) != once) std::abort();
  return 0;
}
