// Client and core texts as ZebManager's window shows them, and the
// disconnect dialog's input: any bytes.
#include <QString>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mediaserver/gui/qt_ui.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const QString shown = kvt::zbm::gui::ShownText(bytes);
  // One character per byte, none of them a control character.
  if (shown.size() != static_cast<qsizetype>(size)) __builtin_trap();
  for (QChar c : shown) {
    if (c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() < 0xA0)) __builtin_trap();
  }
  const int index = kvt::zbm::gui::DisconnectInput(bytes);
  if (index < -1 || index > 99 || (index >= 0 && (size == 0 || size > 2))) __builtin_trap();
  return 0;
}
