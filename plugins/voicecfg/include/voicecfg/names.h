#pragma once
// The texts of VORX's codes (set state, codec, jitter buffer, set type) and
// back, the per-DN table rows, and the set-row text taken apart.

#include <cstdint>
#include <vector>

namespace voicecfg {

inline constexpr int kDefaultCode = 50;  // "Default": the system default; never stored
inline constexpr std::uint32_t kDefaultKey = 1;

// Texts of the message table.
const char* T(int index);

const char* getStatusStr4Val(int code);
const char* getCodecStr4Val(int code);
int getCodecNo4Str(const char* text);
const char* getJitBufStr4Val(int code);
int getJitBufNo4Str(const char* text);
const char* getTermTypeStr4(int code);
int getTermTypeNum4(const char* text);
bool isValidCodec(int code);
bool isValidJitBuf(int code);

// One row of CodecInfo or JitterInfo.
struct DnRow {
  std::uint32_t key;
  std::int32_t code;
};
// Merges {key, code} into rows sorted by key: code 50 drops the key's row.
std::vector<DnRow> updateCode4Dn(const std::vector<DnRow>& rows, DnRow entry);

// The columns of a set-row text that a set uses: the DN (0 for "All"), the
// codec (column 5) and the jitter buffer (column 7). 1, or the error.
struct SetRowChange {
  std::uint32_t dn = 0;
  int codec = 0;
  int jitter = 0;
};
int ParseSetRow(const char* text, SetRowChange* out);

}  // namespace voicecfg
