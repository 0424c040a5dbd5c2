#pragma once
// PELIVOX messages towards the sets: the table of stored messages
// (templates), the per-set transmit buffer, the display writers with their
// per-mode caches, the soft-key and navigation-arrow writers and the
// communication-status bookkeeping of every send.
//
// A PELIVOX message is {manager, length of the whole message, command,
// parameters}; several travel back to back in one datagram of at most 200
// bytes. Multi-byte parameters are big-endian.
//
// A template is either the message's bytes (manager first; its length byte
// says how many are sent) or a hex text: it starts with "1" (every outbound
// manager begins with that digit), pairs of hex digits with blanks skipped
// between pairs, ended by a zero byte. Upper-case digits are constant; runs
// of lower-case letters (and "..") are fields that the user overwrites with
// hex digits before sending. The two firmware-download texts are the other
// way round: lower-case constants and the upper-case field "IPIPIPIP".
//
// Every writer takes the set index first and takes the set-table lock
// itself (it is recursive, so a caller may hold it); SendToSet expects it
// held. A free row (state 0) gets nothing.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "termproxy/sets/set_table.h"

namespace kvt::vorx {

// Managers of messages to a set; a set answers with the same manager + 0x80.
inline constexpr std::uint8_t kManagerAudio = 0x16;
inline constexpr std::uint8_t kManagerDisplay = 0x17;
inline constexpr std::uint8_t kManagerKeys = 0x19;
inline constexpr std::uint8_t kManagerBasic = 0x1A;
inline constexpr std::uint8_t kManagerNetwork = 0x1E;
inline constexpr std::uint8_t kSetReplyBit = 0x80;

// The messages of one datagram, and so the transmit buffer.
inline constexpr std::size_t kMaxPelivoxBytes = 200;
// Transport channels as the writers use them.
inline constexpr std::uint8_t kPelivoxChannel = 1;   // reliable PELIVOX messages
inline constexpr std::uint8_t kFirmwareChannel = 3;  // PFTP
// What SendToSet returns when nothing was sent (and the transport's "queued").
inline constexpr int kNothingSent = 1;
// Transport results that SendToSet reports.
inline constexpr int kRudpQueueFull = 8;
inline constexpr int kRudpBufferOverflow = 9;
inline constexpr int kRudpPeerLost = 15;

// ---- The template table ---------------------------------------------------------
// X(id, form, text): byte templates in the form "16 05 00 C0 00", hex texts as
// stored. Ids spell the message, so that a sender reads as what it sends.

#define KVT_PELIVOX_TEMPLATES(X)                                                       \
  /* audio 0x16 */                                                                     \
  X(k16_05_00_C0_00, Bytes, "16 05 00 C0 00")                                          \
  X(k16_04_02_27, Bytes, "16 04 02 27")                                                \
  X(k16_05_04_00_00, Bytes, "16 05 04 00 00")                                          \
  X(k16_05_04_01_00, Bytes, "16 05 04 01 00")                                          \
  X(k16_05_04_02_00, Bytes, "16 05 04 02 00")                                          \
  X(k16_05_04_03_00, Bytes, "16 05 04 03 00")                                          \
  X(k16_07_04_00_00_02_00, Bytes, "16 07 04 00 00 02 00")                              \
  X(k16_07_04_01_00_03_00, Bytes, "16 07 04 01 00 03 00")                              \
  X(k16_07_04_01_00_02_00, Bytes, "16 07 04 01 00 02 00")                              \
  X(k16_04_10_08, Bytes, "16 04 10 08")                                                \
  X(k16_04_10_00, Bytes, "16 04 10 00")                                                \
  X(k16041001, Hex, "16041001")                                                        \
  X(k16_04_10_02, Bytes, "16 04 10 02")                                                \
  X(k16_04_11_00, Bytes, "16 04 11 00")                                                \
  X(k16_04_11_01, Bytes, "16 04 11 01")                                                \
  X(k16_04_11_02, Bytes, "16 04 11 02")                                                \
  X(k16_05_12_11_07, Bytes, "16 05 12 11 07")                                          \
  X(k1606131077tt, Hex, "1606131077tt")                                                \
  X(k16_05_14_10_77, Bytes, "16 05 14 10 77")                                          \
  X(k16_05_16_64_00, Bytes, "16 05 16 64 00")                                          \
  X(k16ll17, Hex, "16ll17..")                                                          \
  X(k16_08_17_06_10_00_0C_18, Bytes, "16 08 17 06 10 00 0C 18")                        \
  X(k16_08_17_06_10_00_03_18, Bytes, "16 08 17 06 10 00 03 18")                        \
  X(k16_06_17_01_10_00, Bytes, "16 06 17 01 10 00")                                    \
  X(k16_04_1A_01, Bytes, "16 04 1A 01")                                                \
  X(k16_04_1A_00, Bytes, "16 04 1A 00")                                                \
  X(k16_04_20_03, Bytes, "16 04 20 03")                                                \
  X(k16_05_21_01_80, Bytes, "16 05 21 01 80")                                          \
  X(k16_05_21_02_80, Bytes, "16 05 21 02 80")                                          \
  X(k16_05_21_03_80, Bytes, "16 05 21 03 80")                                          \
  X(k16_05_21_00_A0, Bytes, "16 05 21 00 A0")                                          \
  X(k1605210aAv, Hex, "1605210aAv")                                                    \
  X(k16_03_22, Bytes, "16 03 22")                                                      \
  X(k16_03_23, Bytes, "16 03 23")                                                      \
  X(k160425bb, Hex, "160425bb")                                                        \
  X(k16_04_26_31, Bytes, "16 04 26 31")                                                \
  X(k16_05_28_01_08, Bytes, "16 05 28 01 08")                                          \
  X(k16_05_28_02_08, Bytes, "16 05 28 02 08")                                          \
  X(k16_05_28_03_08, Bytes, "16 05 28 03 08")                                          \
  X(k161A30, Hex, "161A30000000000100b8b8000000c738c739c738c739iiiiiiii")              \
  X(k16_05_31_00_00, Bytes, "16 05 31 00 00")                                          \
  X(k16_05_31_00_FF, Bytes, "16 05 31 00 FF")                                          \
  X(k16_05_31_FF_00, Bytes, "16 05 31 FF 00")                                          \
  X(k16_06_32_C0_01_00, Bytes, "16 06 32 C0 01 00")                                    \
  X(k16_06_32_C0_11_00, Bytes, "16 06 32 C0 11 00")                                    \
  X(k16_06_32_C0_04_00, Bytes, "16 06 32 C0 04 00")                                    \
  X(k16_06_32_C1_02_00, Bytes, "16 06 32 C1 02 00")                                    \
  X(k16_06_32_C1_05_00, Bytes, "16 06 32 C1 05 00")                                    \
  X(k16_06_32_C1_12_00, Bytes, "16 06 32 C1 12 00")                                    \
  X(k16_06_32_C2_03_00, Bytes, "16 06 32 C2 03 00")                                    \
  X(k16_06_32_C2_13_00, Bytes, "16 06 32 C2 13 00")                                    \
  X(k16_06_32_C2_06_00, Bytes, "16 06 32 C2 06 00")                                    \
  X(k16_06_32_42_03_00, Bytes, "16 06 32 42 03 00")                                    \
  X(k16_06_32_42_63_00, Bytes, "16 06 32 42 63 00")                                    \
  X(k16_06_32_FF_10_FF, Bytes, "16 06 32 FF 10 FF")                                    \
  X(k16_04_37_10, Bytes, "16 04 37 10")                                                \
  X(k16_0B_38_00_09_40_42_44_46_4B_01, Bytes, "16 0B 38 00 09 40 42 44 46 4B 01")      \
  X(k16_08_38_00_12_4A_02_41, Bytes, "16 08 38 00 12 4A 02 41")                        \
  X(k16_08_38_00_12_4A_03_41, Bytes, "16 08 38 00 12 4A 03 41")                        \
  X(k16_08_38_00_12_4A_01_40, Bytes, "16 08 38 00 12 4A 01 40")                        \
  X(k16_08_38_00_12_4A_00_40, Bytes, "16 08 38 00 12 4A 00 40")                        \
  X(k16_08_38_00_04_49_41_00, Bytes, "16 08 38 00 04 49 41 00")                        \
  X(k16_08_38_00_04_49_40_00, Bytes, "16 08 38 00 04 49 40 00")                        \
  X(k16_08_38_00_04_48_41_00, Bytes, "16 08 38 00 04 48 41 00")                        \
  X(k16_08_38_00_04_48_40_00, Bytes, "16 08 38 00 04 48 40 00")                        \
  X(k16_0B_38_00_09_80_82_84_86_8B_01, Bytes, "16 0B 38 00 09 80 82 84 86 8B 01")      \
  X(k16_08_38_00_12_8A_02_81, Bytes, "16 08 38 00 12 8A 02 81")                        \
  X(k16_08_38_00_12_8A_03_81, Bytes, "16 08 38 00 12 8A 03 81")                        \
  X(k16_08_38_00_12_8A_01_80, Bytes, "16 08 38 00 12 8A 01 80")                        \
  X(k16_08_38_00_12_8A_00_80, Bytes, "16 08 38 00 12 8A 00 80")                        \
  X(k16_08_38_00_04_89_81_00, Bytes, "16 08 38 00 04 89 81 00")                        \
  X(k16_08_38_00_04_89_80_00, Bytes, "16 08 38 00 04 89 80 00")                        \
  X(k16_08_38_00_04_88_81_00, Bytes, "16 08 38 00 04 88 81 00")                        \
  X(k16_08_38_00_04_88_80_00, Bytes, "16 08 38 00 04 88 80 00")                        \
  X(k16_0A_38_00_08_A0_00_10_8B_01, Bytes, "16 0A 38 00 08 A0 00 10 8B 01")            \
  X(k16_0A_38_00_08_A0_00_08_8B_00, Bytes, "16 0A 38 00 08 A0 00 08 8B 00")            \
  X(k16_0A_38_00_00_8B_01_A0_00_10, Bytes, "16 0A 38 00 00 8B 01 A0 00 10")            \
  X(k16_0A_38_00_00_8B_00_A0_00_08, Bytes, "16 0A 38 00 00 8B 00 A0 00 08")            \
  X(k16_0A_38_00_08_60_00_10_4B_01, Bytes, "16 0A 38 00 08 60 00 10 4B 01")            \
  X(k16_0A_38_00_08_60_00_08_4B_00, Bytes, "16 0A 38 00 08 60 00 08 4B 00")            \
  X(k16_0A_38_00_00_4B_01_60_00_10, Bytes, "16 0A 38 00 00 4B 01 60 00 10")            \
  X(k16_0A_38_00_00_4B_00_60_00_08, Bytes, "16 0A 38 00 00 4B 00 60 00 08")            \
  X(k16_0A_38_00_00_CB_01_E0_00_10, Bytes, "16 0A 38 00 00 CB 01 E0 00 10")            \
  X(k16_0A_38_00_00_CB_00_E0_00_08, Bytes, "16 0A 38 00 00 CB 00 E0 00 08")            \
  X(k16_0A_38_00_08_CB_01_E0_00_10, Bytes, "16 0A 38 00 08 CB 01 E0 00 10")            \
  X(k16_0A_38_00_08_CB_00_E0_00_08, Bytes, "16 0A 38 00 08 CB 00 E0 00 08")            \
  X(k16_0A_38_00_08_A0_00_A0_8B_01, Bytes, "16 0A 38 00 08 A0 00 A0 8B 01")            \
  X(k16_0A_38_00_08_A0_00_50_8B_00, Bytes, "16 0A 38 00 08 A0 00 50 8B 00")            \
  X(k16_0A_38_00_00_8B_01_A0_00_A0, Bytes, "16 0A 38 00 00 8B 01 A0 00 A0")            \
  X(k16_0A_38_00_00_8B_00_A0_00_50, Bytes, "16 0A 38 00 00 8B 00 A0 00 50")            \
  X(k16_0A_38_00_08_60_00_A0_4B_01, Bytes, "16 0A 38 00 08 60 00 A0 4B 01")            \
  X(k16_0A_38_00_08_60_00_50_4B_00, Bytes, "16 0A 38 00 08 60 00 50 4B 00")            \
  X(k16_0A_38_00_00_4B_01_60_00_A0, Bytes, "16 0A 38 00 00 4B 01 60 00 A0")            \
  X(k16_0A_38_00_00_4B_00_60_00_50, Bytes, "16 0A 38 00 00 4B 00 60 00 50")            \
  X(k16_0A_38_00_00_CB_01_E0_00_A0, Bytes, "16 0A 38 00 00 CB 01 E0 00 A0")            \
  X(k16_0A_38_00_00_CB_00_E0_00_50, Bytes, "16 0A 38 00 00 CB 00 E0 00 50")            \
  X(k16_0A_38_00_08_CB_01_E0_00_A0, Bytes, "16 0A 38 00 08 CB 01 E0 00 A0")            \
  X(k16_0A_38_00_08_CB_00_E0_00_50, Bytes, "16 0A 38 00 08 CB 00 E0 00 50")            \
  X(k160E3A00ssww, Hex, "160E3A00ssww00001F4000001F40")                                \
  X(k160E3A000105, Hex, "160E3A00010500001F4000001F40")                                \
  X(k160E3A00030A, Hex, "160E3A00030A00001F4000001F40")                                \
  X(k160B3Bppppeeeeiiiiiiii, Hex, "160B3Bppppeeeeiiiiiiii")                            \
  X(k160B3Bppppeeeeiiiiiiii_2, Hex, "160B3Bppppeeeeiiiiiiii")                          \
  X(k16093Cppppipipipip, Hex, "16093Cppppipipipip")                                    \
  /* display 0x17 */                                                                   \
  X(k17_04_04_01, Bytes, "17 04 04 01")                                                \
  X(k17_04_04_00, Bytes, "17 04 04 00")                                                \
  X(k17_03_0A, Bytes, "17 03 0A")                                                      \
  X(k17_03_0A_2, Bytes, "17 03 0A")                                                    \
  X(k17050Bssss, Hex, "17050Bssss")                                                    \
  X(k17050B08ss, Hex, "17050B08ss")                                                    \
  X(k17_04_0C_08, Bytes, "17 04 0C 08")                                                \
  X(k17_05_0F_40_FF, Bytes, "17 05 0F 40 FF")                                          \
  X(k17_05_0F_10_FF, Bytes, "17 05 0F 10 FF")                                          \
  X(k17_04_10_86, Bytes, "17 04 10 86") /* cursor shown */                             \
  X(k17_04_10_87, Bytes, "17 04 10 87") /* cursor hidden */                            \
  X(k1706108104pp, Hex, "1706108104pp") /* cursor to column pp */                      \
  X(k17_05_14_00_00, Bytes, "17 05 14 00 00")                                          \
  X(k17_05_14_01_00, Bytes, "17 05 14 01 00")                                          \
  X(k17_05_14_02_00, Bytes, "17 05 14 02 00")                                          \
  X(k17_05_14_02_00_2, Bytes, "17 05 14 02 00")                                        \
  X(k17_05_14_02_3E, Bytes, "17 05 14 02 3E")                                          \
  X(k17_05_14_02_1E, Bytes, "17 05 14 02 1E")                                          \
  X(k17_05_14_00_3F, Bytes, "17 05 14 00 3F")                                          \
  X(k17_05_14_00_1F, Bytes, "17 05 14 00 1F")                                          \
  X(k17061904ppcc, Hex, "17061904ppcc")                                                \
  X(k170424cc, Hex, "170424cc") /* contrast cc */                                      \
  /* display headers for SendDisplayText */                                            \
  X(kHeader190400, Hex, "190400") /* main line 1 */                                    \
  X(kHeader190420, Hex, "190420") /* main line 2 */                                    \
  X(kHeader190440, Hex, "190440") /* main line 3 */                                    \
  X(kHeader1902, Hex, "1902") /* context field */                                      \
  X(kHeader1908, Hex, "1908") /* soft-key labels 1-4 */                                \
  X(kHeader1928, Hex, "1928")                                                          \
  X(kHeader1948, Hex, "1948")                                                          \
  X(kHeader1968, Hex, "1968")                                                          \
  X(kHeader191000, Hex, "191000") /* programmable-key labels 0-5 */                    \
  X(kHeader191001, Hex, "191001")                                                      \
  X(kHeader191002, Hex, "191002")                                                      \
  X(kHeader191003, Hex, "191003")                                                      \
  X(kHeader191004, Hex, "191004")                                                      \
  X(kHeader191005, Hex, "191005")                                                      \
  X(kHeader19100n, Hex, "19100n")                                                      \
  X(kHeader1B040020, Hex, "1B040020") /* main lines 1-3 highlighted */                 \
  X(kHeader1B042020, Hex, "1B042020")                                                  \
  X(kHeader1B044020, Hex, "1B044020")                                                  \
  /* keys and indicators 0x19 */                                                       \
  X(k19_04_00_01, Bytes, "19 04 00 01")                                                \
  X(k19_04_00_00, Bytes, "19 04 00 00")                                                \
  X(k19_04_00_03, Bytes, "19 04 00 03")                                                \
  X(k19_04_00_06, Bytes, "19 04 00 06")                                                \
  X(k19_04_00_19, Bytes, "19 04 00 19")                                                \
  X(k19_04_00_18, Bytes, "19 04 00 18")                                                \
  X(k19_04_00_09, Bytes, "19 04 00 09")                                                \
  X(k19_04_00_08, Bytes, "19 04 00 08")                                                \
  X(k19_04_00_11, Bytes, "19 04 00 11")                                                \
  X(k19_04_00_10, Bytes, "19 04 00 10")                                                \
  X(k190400, Hex, "190400") /* followed by a parameter pair */                         \
  X(k19_03_01, Bytes, "19 03 01")                                                      \
  X(k19_03_05, Bytes, "19 03 05")                                                      \
  X(k19_04_07_20, Bytes, "19 04 07 20")                                                \
  X(k190407oo, Hex, "190407oo")                                                        \
  X(k19150E_Icon0, Hex, "19150E000000000000000000000000000000000000")                  \
  X(k19150E_Icon1, Bytes, "19 15 0E 01 00 00 00 00 00 00 0C 0C FC 80 40 00 00 00 00 00 00") \
  X(k19050F, Hex, "19050F") /* followed by key and state */                            \
  X(k19050F_2, Hex, "19050F")                                                          \
  X(k19050F0020, Hex, "19050F0020")                                                    \
  X(k19_05_0F_00_24, Bytes, "19 05 0F 00 24")                                          \
  X(k19_05_0F_05_00, Bytes, "19 05 0F 05 00")                                          \
  X(k19_05_0F_04_00, Bytes, "19 05 0F 04 00")                                          \
  X(k19_05_0F_03_00, Bytes, "19 05 0F 03 00")                                          \
  X(k19_05_0F_02_00, Bytes, "19 05 0F 02 00")                                          \
  X(k19_05_0F_01_00, Bytes, "19 05 0F 01 00")                                          \
  X(k19_05_0F_00_00, Bytes, "19 05 0F 00 00")                                          \
  X(k19_05_0F_02_20, Bytes, "19 05 0F 02 20")                                          \
  X(k19_05_0F_01_20, Bytes, "19 05 0F 01 20")                                          \
  X(k19_05_0F_00_20, Bytes, "19 05 0F 00 20")                                          \
  /* basic 0x1A: queries, answered as manager 0x9A */                                  \
  X(k1A_04_01_08, Bytes, "1A 04 01 08")                                                \
  X(k1A_04_01_15, Bytes, "1A 04 01 15")                                                \
  X(k1A_04_01_10, Bytes, "1A 04 01 10")                                                \
  X(k1A_04_01_04, Bytes, "1A 04 01 04")                                                \
  X(k1A_04_01_01, Bytes, "1A 04 01 01")                                                \
  X(k1A0707, Hex, "1A0707") /* set hello */                                            \
  /* network 0x1E */                                                                   \
  X(k1E_03_02, Bytes, "1E 03 02") /* reset of the set */                               \
  X(k1E_03_03, Bytes, "1E 03 03")                                                      \
  X(k1E_04_04_80, Bytes, "1E 04 04 80")                                                \
  X(k1E_04_05_02, Bytes, "1E 04 05 02")                                                \
  X(k1E_04_0D_01, Bytes, "1E 04 0D 01")                                                \
  X(k1E_04_0D_02, Bytes, "1E 04 0D 02")                                                \
  X(k1E_04_0D_09, Bytes, "1E 04 0D 09")                                                \
  X(kFirmwareStartQ6104Rom, Hex, "1e1f0e630071363130342e726f6d00766572302e35340000000000IPIPIPIP") \
  X(kFirmwareStartRomBin, Hex, "1e1d0e6300726f6d2e62696e00766572302e35340000000000IPIPIPIP")       \
  X(k1E_05_0F_00_01, Bytes, "1E 05 0F 00 01")                                          \
  X(k1E_05_12_00_1E, Bytes, "1E 05 12 00 1E") /* set watchdog 30 s */                  \
  X(k1E_05_12_01_2C, Bytes, "1E 05 12 01 2C") /* 300 s */                              \
  X(k1E_05_12_03_84, Bytes, "1E 05 12 03 84") /* 900 s */                              \
  X(k1E_05_12_00_00, Bytes, "1E 05 12 00 00") /* off */                                \
  X(k1E_07_13_00_00_00_0A, Bytes, "1E 07 13 00 00 00 0A")                              \
  X(k1E_08_15_00_A0_01_03_06, Bytes, "1E 08 15 00 A0 01 03 06")                        \
  X(k1E1116, Hex, "1E111600lplpfpfp000004ipipipip0000")                                \
  X(k12, Hex, "12")                                                                    \
  X(k13, Hex, "13")

enum class Tpl : std::uint8_t {
#define KVT_TEMPLATE_ID(id, form, text) id,
  KVT_PELIVOX_TEMPLATES(KVT_TEMPLATE_ID)
#undef KVT_TEMPLATE_ID
};
inline constexpr std::size_t kTemplateCount = 199;

// One stored message: its bytes, or a hex text ended by a zero byte.
inline constexpr std::size_t kTemplateSize = 64;
struct PelivoxMsgTemplate {
  std::uint8_t data[kTemplateSize] = {};
};

// The table. Hex texts are shared data that their users fill in place: the
// filling and the send that uses it happen under SetTableLock, and a text
// keeps its last filling for the next user.
PelivoxMsgTemplate& Template(Tpl id);
// The text as stored before any filling (for tests and for finding fields).
const PelivoxMsgTemplate& PristineTemplate(Tpl id);
bool IsHexText(const std::uint8_t* tpl);

// Writes `digits` over the first field `field` of the hex text (found in its
// pristine form, so a text filled before is filled again at the same place).
// 87 when the template is not a hex text or has no such field, or when the
// digits are not as long as the field.
int FillTemplateField(Tpl id, std::string_view field, std::string_view digits);
// The same over the digits at `offset` of the text.
int FillTemplateAt(Tpl id, std::size_t offset, std::string_view digits);

// Converts a hex text (blanks between pairs skipped, digits read without
// regard to case, up to its zero byte) into at most `capacity` bytes; the
// count written. A character that is no hex digit (an unfilled field) counts
// as 0; a lone last digit is dropped.
std::size_t HexTextToBytes(const char* hex_text, std::uint8_t* out, std::size_t capacity);

// ---- Writers ---------------------------------------------------------------------

// Queues one message (bytes or hex text) in the set's transmit buffer and,
// with `flush` (always while the set's type has not been reported), sends the
// buffer. The buffer is sent first when the message would bring it to 200.
void SendTemplate(int set_index, const std::uint8_t* tpl, bool flush);
void SendTemplate(int set_index, const char* hex_text, bool flush);
void SendTemplate(int set_index, Tpl id, bool flush);
// The same for a row that may still be free (every other writer skips a
// free row): the hello's answer names the set's index before the row is taken.
void SendTemplateEvenToFreeRow(int set_index, const char* hex_text, bool flush);

// One display-text message at once (never through the buffer): 0x17, length,
// the header (hex text such as "190420"), the text. On a one-line model a
// main-line header is sent for line 1; a header of another command than 0x19
// pads the text to 25 characters.
void SendDisplayText(int set_index, const char* header, const char* text);

// A 24-character line (1-3) of screen mode 0 (phone, text from column 4) or
// 1 (services, from column 0). Phone lines are cached; the line is sent only
// while the set shows that mode.
void WriteDisplayLine(int set_index, const char* text, int line, int mode);
// Line 2 of the phone screen, not padded and not cached.
void WriteLine2(int set_index, const char* text);
// Soft key 1-4: no label means 7 blanks; keys 2-4 are centred. Cached per
// mode, sent only while the set shows that mode.
void SetSoftKeyLabel(int set_index, const char* label, int key, int mode);
void SendSoftLabels(int set_index);
void ClearSoftLabels(int set_index);
void SendLineTemplates(int set_index);
void ShowLine2(int set_index, const char* text, bool with_tone);
// A two-second prompt on the prompt line (line 2, or line 1 of a one-line
// model); the tick restores the screen when it ends. During DN or password
// entry the keys are ignored until then.
void ShowPrompt(int set_index, const char* text, bool with_tone);
// The "Feature" label in the language of the set `language_set_index`.
void ShowFeatureSoftkey(SetDataBlock& row, int language_set_index);
// The navigation arrows (0 off, else on); nothing when they are already shown.
void UpdateNavArrows(int set_index, int up, int down, int right, int left);
// The transport port and the published address into the published-address
// template and its second copy.
void PatchPublishedAddress();

// Four upper-case hex digits, high byte first, written over out[0..3]
// without a terminator (template fields are patched in place).
void FormatHex16(char* out, std::uint16_t value);

// The "Feature" label of a language (0-15; another value gives English).
const char* FeatureLabel(int language);

// Sends bytes to the set on a transport channel and keeps the result
// (RecordCommStatus): the transport's status, or 1 when nothing was sent.
// SetTableLock held.
int SendToSet(SetDataBlock& row, const std::uint8_t* bytes, std::uint16_t length, std::uint8_t channel);
// Keeps a send's status in comm_status. A changed status of a set with a DN
// is logged; the loss of such a set ends its presence or, when its stimulus
// port is kept, reports it off line. Returns the status. SetTableLock held.
int RecordCommStatus(SetDataBlock& row, int status);

// A lost (or suspending) set breaks its hot desking: the home set's ends
// unless its port is kept, the visited set's always. True when the port is
// not kept, so that the set goes; false when it stays as an offline record.
// SetTableLock held.
bool EndHotDeskingOfLostSet(SetDataBlock& row);
// The set stays as an offline record that keeps its stimulus port: the core
// is told it went (0xDB, E8 08 21 and its hardware id), its address and
// active lines are cleared and its media endpoint reported "Offline".
// SetTableLock held.
void ReportSetOffline(SetDataBlock& row);

// Every template back to its stored text (tests).
void ResetTemplatesForTest();

}  // namespace kvt::vorx
