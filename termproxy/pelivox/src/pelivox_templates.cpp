// The template table, built at compile time from the list in pelivox.h, and
// the hex-text helpers.

#include <cstring>

#include "platform/bytes.h"
#include "termproxy/pelivox/pelivox.h"

namespace kvt::vorx {
namespace {

enum class Form { Bytes, Hex };

// The table is built at compile time, so its digits are read here and not
// by platform/bytes.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A byte template in the form "16 05 00 C0 00" becomes its bytes, and its
// length byte must count them; a hex text is kept as it is, with its zero
// byte. A template that breaks these rules stops the build.
constexpr PelivoxMsgTemplate MakeTemplate(Form form, const char* text) {
  PelivoxMsgTemplate out{};
  std::size_t n = 0;
  if (form == Form::Hex) {
    std::size_t digits = 0;
    if (text[0] != '1') throw "a hex text starts with 1";
    for (; text[n] != '\0'; ++n) {
      if (n + 1 >= kTemplateSize) throw "hex text too long";
      out.data[n] = static_cast<std::uint8_t>(text[n]);
      if (text[n] != ' ') ++digits;
    }
    if (digits % 2 != 0) throw "a hex text holds an even number of digits";
    return out;
  }
  for (const char* p = text; *p != '\0';) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    const int high = HexValue(p[0]);
    const int low = HexValue(p[1]);
    if (high < 0 || low < 0) throw "bad byte in a byte template";
    if (n >= kTemplateSize) throw "byte template too long";
    out.data[n++] = static_cast<std::uint8_t>(high * 16 + low);
    p += 2;
  }
  if (n < 2 || out.data[1] != n) throw "the length byte must count the template's bytes";
  return out;
}

constexpr PelivoxMsgTemplate kPristine[] = {
#define KVT_TEMPLATE_ENTRY(id, form, text) MakeTemplate(Form::form, text),
    KVT_PELIVOX_TEMPLATES(KVT_TEMPLATE_ENTRY)
#undef KVT_TEMPLATE_ENTRY
};
static_assert(std::size(kPristine) == kTemplateCount);

// The table that senders use; hex texts are filled in place.
PelivoxMsgTemplate g_templates[] = {
#define KVT_TEMPLATE_ENTRY(id, form, text) MakeTemplate(Form::form, text),
    KVT_PELIVOX_TEMPLATES(KVT_TEMPLATE_ENTRY)
#undef KVT_TEMPLATE_ENTRY
};

std::size_t TextLength(const PelivoxMsgTemplate& t) {
  return strnlen(reinterpret_cast<const char*>(t.data), kTemplateSize);
}

}  // namespace

PelivoxMsgTemplate& Template(Tpl id) { return g_templates[static_cast<std::size_t>(id)]; }
const PelivoxMsgTemplate& PristineTemplate(Tpl id) { return kPristine[static_cast<std::size_t>(id)]; }

void ResetTemplatesForTest() { std::memcpy(g_templates, kPristine, sizeof g_templates); }

bool IsHexText(const std::uint8_t* tpl) { return tpl != nullptr && tpl[0] == '1'; }

int FillTemplateAt(Tpl id, std::size_t offset, std::string_view digits) {
  PelivoxMsgTemplate& t = Template(id);
  if (!IsHexText(t.data) || offset + digits.size() > TextLength(PristineTemplate(id))) return 87;
  std::memcpy(t.data + offset, digits.data(), digits.size());
  return 0;
}

int FillTemplateField(Tpl id, std::string_view field, std::string_view digits) {
  const PelivoxMsgTemplate& pristine = PristineTemplate(id);
  if (!IsHexText(pristine.data) || field.empty() || digits.size() != field.size()) return 87;
  const std::string_view text(reinterpret_cast<const char*>(pristine.data), TextLength(pristine));
  const std::size_t at = text.find(field);
  if (at == std::string_view::npos) return 87;
  return FillTemplateAt(id, at, digits);
}

std::size_t HexTextToBytes(const char* hex_text, std::uint8_t* out, std::size_t capacity) {
  if (hex_text == nullptr || out == nullptr) return 0;
  return bytes::ParseHexTemplate(hex_text, {out, capacity});
}

}  // namespace kvt::vorx
