/*
 * Keeps a set's active lines as bits of one mask and tells LYM when the mask turns from empty to
 * non-empty or back, so a second line going active sends nothing.
 */
#include "termproxy/pelivox/active_line.h"

#include "platform/errors.h"
#include "termproxy/diag/log.h"
#include "termproxy/pelivox/lym.h"

namespace kvt::vorx {

namespace {
constexpr int kLines = 31;
}  // namespace

int SetActiveLine(SetDataBlock* row, int line, bool on) {
  if (row == nullptr || line >= kLines) return err::kInvalidParameter;
  const std::int32_t was = row->activeLines;
  if (line < 0) {
    row->activeLines = 0;
  } else if (on) {
    row->activeLines |= static_cast<std::int32_t>(1u << line);
  } else {
    row->activeLines &= ~static_cast<std::int32_t>(1u << line);
  }
  const int index = SetIndexOf(row);
  if (was == 0 && row->activeLines != 0) LymSendLineActive(index);
  if (was != 0 && row->activeLines == 0) LymSendLineIdle(index);
  LogPrintf(kSevInfo, "***New active line = %08x\r\n", static_cast<unsigned>(row->activeLines));
  return 0;
}

}  // namespace kvt::vorx
