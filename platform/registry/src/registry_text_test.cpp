/*
 * Checks the registry text form on its own and against a database in a temporary root. The first
 * tests need no database: they run tables of data forms and faulty texts, then a whole document,
 * through the formatter and parser. The fixture tests create keys through the public registry
 * calls, export them, import the text again and compare whole registries as text. They depend on
 * the database being closed before its root is replaced or removed.
 */
#include "platform/registry_text.h"

#include <gtest/gtest.h>

#include "testsupport/temp_root.h"

namespace kvt::registry::text {
namespace {

// Takes a string_view so that callers can pass a length and keep embedded NULs. A plain literal
// such as "no NUL" stops before its terminator.
std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(RegistryTextTest, DataFormsRoundTripExactly) {
  struct Case {
    Type type;
    std::vector<std::uint8_t> data;
    std::string text;
  };
  // Each row is checked in both directions. Several rows sit just outside a readable form, such as
  // text without a final NUL, a lone pair of NULs as multi_sz and a three-byte dword, and must
  // come out as hex(N).
  const Case cases[] = {
      {kDword, {0x58, 0x1b, 0, 0}, "dword:00001b58"},
      {kSz, Bytes(std::string_view("    Quorel Networks     \0", 25)), "sz:\"    Quorel Networks     \""},
      {kSz, Bytes(std::string_view("36.160.50.12\0\0\0", 15)), "sz:\"36.160.50.12\\0\\0\""},
      {kSz, Bytes(std::string_view("q\"\\\n\r\t\x01\x7f\xe9\0", 10)), "sz:\"q\\\"\\\\\\n\\r\\t\\x01\\x7f\\xe9\""},
      {kSz, Bytes(std::string_view("\0", 1)), "sz:\"\""},
      {kSz, Bytes("no NUL"), "hex(1):6e,6f,20,4e,55,4c"},
      {kSz, {}, "hex(1):"},
      {kExpandSz, Bytes(std::string_view("%QRLogs%\\Qrv\0", 13)), "expand_sz:\"%QRLogs%\\\\Qrv\""},
      {kMultiSz, Bytes(std::string_view("one\0two\0\0", 9)), "multi_sz:\"one\",\"two\""},
      {kMultiSz, Bytes(std::string_view("\0", 1)), "multi_sz:"},
      {kMultiSz, Bytes(std::string_view("\0\0", 2)), "hex(7):00,00"},
      {kMultiSz, Bytes(std::string_view("a\0b", 3)), "hex(7):61,00,62"},
      {kBinary, {0x00, 0xff, 0x10}, "hex:00,ff,10"},
      {kBinary, {}, "hex:"},
      {kDword, {1, 2, 3}, "hex(4):01,02,03"},
      {11, {1, 2, 3, 4, 5, 6, 7, 8}, "hex(11):01,02,03,04,05,06,07,08"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatData(c.type, c.data.data(), c.data.size()), c.text);
    // Starts as kNone, so the comparison below shows that ParseData set the type.
    Type type = kNone;
    std::vector<std::uint8_t> data;
    std::string error;
    ASSERT_TRUE(ParseData(c.text, &type, &data, &error)) << error;
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(data, c.data);
  }
  Type type;
  std::vector<std::uint8_t> data;
  std::string error;
  // The four digits 1B58 are padded to 0x00001B58 and stored lowest byte first. This works on
  // input only, as the formatter writes eight lower-case digits.
  ASSERT_TRUE(ParseData("dword:1B58", &type, &data, &error));  // short and upper case on input
  EXPECT_EQ(data, (std::vector<std::uint8_t>{0x58, 0x1b, 0, 0}));
}

TEST(RegistryTextTest, ParseErrorsNameTheirLine) {
  struct Case {
    std::string text;
    std::size_t line;
    std::string message;  // a part of it
  };
  const Case cases[] = {
      {"\"x\"=dword:1\n", 1, "before the first [key]"},
      {"[A]\n\n\"x\"=dword:123456789\n", 3, "1 to 8 hex digits"},
      {"[A]\n\"x\"=dword:\n", 2, "1 to 8 hex digits"},
      {"[A]\n\"x\"=sz:\"open\n", 2, "no closing quote"},
      {"[A]\n\"x\"=sz:\"bad \\q\"\n", 2, "unknown escape"},
      {"[A]\n\"x\"=sz:\"a\" tail\n", 2, "after the closing quote"},
      {"[A]\n\"x\"dword:1\n", 2, "expected ="},
      {"[A]\n\"x\"=float:1\n", 2, "unknown data form"},
      {"[A]\n\"x\"=hex:1,2\n", 2, "two hex digits a byte"},
      {"[A]\n\"x\"=hex:01,\n", 2, "two hex digits a byte"},
      {"[A]\n\"x\"=hex(x):01\n", 2, "decimal type number"},
      {"[A]\n\"x\"=multi_sz:\"a\",\"\"\n", 2, "neither empty"},
      {"[A]\n\"x\"=hex:01,\\\n", 2, "ends inside a continued hex list"},
      {std::string("[A]\n\"a\\0b\"=dword:1\n"), 2, "hold NUL"},
      {"[A\\\\B]\n", 1, "bad key path"},
      {"[]\n", 1, "needs a key"},
      {"[HKLM]\n", 1, "needs a key"},
      {"[A\n", 1, "must end with ]"},
      {"[A%zz]\n", 1, "two hex digits"},
      {"; fine\n[A]\nstray\n", 3, "expected a [key] line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Filled beforehand so that the final check proves a failing Parse empties the document
    // instead of leaving it untouched.
    Document doc{Section{"left", {}}};
    ParseError error;
    ASSERT_FALSE(Parse(c.text, &doc, &error));
    EXPECT_EQ(error.line, c.line);
    // Compares only a part of the message, so its wording around that part can change without
    // breaking the table.
    EXPECT_NE(error.message.find(c.message), std::string::npos) << error.message;
    EXPECT_TRUE(doc.empty());
  }
}

TEST(RegistryTextTest, DocumentsRoundTripThroughText) {
  // 507 bytes make 31 full lines of 16 and one of 11, so both the line breaks and a short last
  // line are covered.
  std::vector<std::uint8_t> feature_info(507);
  // The cast keeps the low byte, so the pattern runs 00, 07, 0e and wraps past ff, covering high
  // bytes as well.
  for (std::size_t i = 0; i < feature_info.size(); ++i) feature_info[i] = static_cast<std::uint8_t>(i * 7);
  // Holds the awkward cases together: a value with an empty name, a percent sign, bytes that need
  // escapes, a ] inside a key name, a quote in a value name and a key without values.
  const Document doc{
      Section{"SYSTEM\\CurrentControlSet\\Services\\VORX\\Configuration",
              {Value{"FeatureInfo", kBinary, feature_info}, Value{"", kSz, Bytes(std::string_view("d\0", 2))}}},
      Section{"SOFTWARE\\100% \x01\xff ]name", {Value{"Quote\"d", kDword, {1, 0, 0, 0}}}},
      Section{"HKLM\\hklm", {}},  // keys that only look like the root prefix
      Section{"Hkey_Local_Machine", {}},
      Section{"Empty key", {}},
  };
  const std::string text = Format(doc);
  EXPECT_NE(text.find("\"FeatureInfo\"=hex:00,07,0e,"), std::string::npos);
  EXPECT_NE(text.find(",\\\n  "), std::string::npos);  // long lists go on over lines
  // % is written as %25 and the two unprintable bytes as %01 and %ff, while the space and the
  // inner ] stay as they are.
  EXPECT_NE(text.find("[SOFTWARE\\100%25 %01%ff ]name]"), std::string::npos) << text;
  Document back;
  ParseError error;
  ASSERT_TRUE(Parse(text, &back, &error)) << error.line << ": " << error.message << "\n" << text;
  EXPECT_EQ(back, doc);
  // Formatting the parsed document again must give the same text, so the written form is stable.
  EXPECT_EQ(Format(back), text);

  // Prefixes, CR LF line ends, indentation and comments are taken on input.
  ASSERT_TRUE(Parse("; defaults\r\n  [HKEY_LOCAL_MACHINE\\SOFTWARE\\X\\]\r\n  \"v\"=dword:1\r\n", &back, &error));
  // The root prefix and the trailing backslash are gone from the path, and the short dword 1 fills
  // four bytes.
  EXPECT_EQ(back, (Document{Section{"SOFTWARE\\X", {Value{"v", kDword, {1, 0, 0, 0}}}}}));
}

class RegistryImportTest : public ::testing::Test {
 protected:
  // Runs before root_ is destroyed, so the database is closed while its directory still exists.
  void TearDown() override { CloseDatabase(); }
  // An empty path exports from the root, which turns the whole registry into one text that tests
  // can compare.
  std::string ExportAll() {
    Document doc;
    EXPECT_EQ(Export("", &doc), err::kSuccess);
    return Format(doc);
  }
  // Optional so that a test can replace the root halfway through with emplace.
  std::optional<testsupport::TempRoot> root_{std::in_place};
};

TEST_F(RegistryImportTest, ExportImportRoundTrip) {
  {
    // The inner scope ends the keys' lifetime before the database they belong to is closed.
    Key key;
    ASSERT_EQ(CreateKey("SYSTEM\\CurrentControlSet\\Services\\VORX\\Configuration", &key), err::kSuccess);
    ASSERT_EQ(key.SetDword("HVOPort1", 7000), err::kSuccess);
    ASSERT_EQ(key.SetString("AdvertisementLogo", "    Quorel Networks     "), err::kSuccess);
    const std::uint8_t codec[16] = {0, 0, 0, 0, 3, 0, 0, 0, 0x21, 0x22, 0, 0, 50, 0, 0, 0};
    ASSERT_EQ(key.SetValue("CodecInfo", kBinary, codec, sizeof codec), err::kSuccess);
    // The literal has eight characters and its own terminator is the ninth byte, which serves as
    // the end mark of the list.
    ASSERT_EQ(key.SetValue("Servers", kMultiSz, "one\0two\0", 9), err::kSuccess);
    Key other;
    ASSERT_EQ(CreateKey("SOFTWARE\\Quorel Networks\\Jitter Buffer\\G.711 Small", &other), err::kSuccess);
    ASSERT_EQ(other.SetDword("Length", 6), err::kSuccess);
    // The parents are spelled in another case and must resolve to the keys created above, or the
    // export below would show a second branch.
    ASSERT_EQ(CreateKey("software\\quorel networks\\Empty", &other), err::kSuccess);
  }
  const std::string first = ExportAll();
  Document part;
  ASSERT_EQ(Export("HKLM\\software\\QUOREL NETWORKS", &part), err::kSuccess);
  // The asked key itself, Empty, Jitter Buffer and G.711 Small: a parent comes before its subkeys,
  // and keys without values count too.
  ASSERT_EQ(part.size(), 4u);
  EXPECT_EQ(part[0].path, "SOFTWARE\\Quorel Networks");  // stored case, not the asked one
  EXPECT_EQ(part[1].path, "SOFTWARE\\Quorel Networks\\Empty");
  EXPECT_EQ(part[3].path, "SOFTWARE\\Quorel Networks\\Jitter Buffer\\G.711 Small");

  CloseDatabase();
  // The database must be closed first, since emplace destroys the old root before it makes the new
  // one. The next call then opens a fresh database.
  root_.emplace();  // a new, empty registry
  Document doc;
  ParseError error;
  ASSERT_TRUE(Parse(first, &doc, &error));
  ASSERT_EQ(Import(doc, false), err::kSuccess);
  // Equal text means that keys, values, types and their order all survived the import.
  EXPECT_EQ(ExportAll(), first);
  Document missing;
  EXPECT_EQ(Export("SOFTWARE\\None", &missing), err::kFileNotFound);
}

TEST_F(RegistryImportTest, KeepExistingLeavesValuesThatAreThere) {
  Key key;
  ASSERT_EQ(CreateKey("SYSTEM\\CurrentControlSet\\Services\\ZebManager\\Configuration", &key), err::kSuccess);
  ASSERT_EQ(key.SetDword("LogOptions", 0x3), err::kSuccess);
  Document defaults;
  ParseError error;
  // "logoptions" differs in case from the stored name on purpose: keep_existing has to recognise
  // it as the same value.
  ASSERT_TRUE(Parse("[SYSTEM\\CurrentControlSet\\Services\\ZebManager\\Configuration]\n"
                    "\"logoptions\"=dword:000001c7\n\"T38UnloadDelay\"=dword:000001f4\n",
                    &defaults, &error));
  ASSERT_EQ(Import(defaults, true), err::kSuccess);
  std::uint32_t v = 0;
  EXPECT_EQ(key.ReadDword("LogOptions", &v), err::kSuccess);
  // The stored 3 stays, while the missing T38UnloadDelay is added from the document: 0x1f4 is 500.
  EXPECT_EQ(v, 0x3u);
  EXPECT_EQ(key.ReadDword("T38UnloadDelay", &v), err::kSuccess);
  EXPECT_EQ(v, 500u);
  // Without keep_existing the same document replaces the stored 3 with 0x1c7.
  ASSERT_EQ(Import(defaults, false), err::kSuccess);
  EXPECT_EQ(key.ReadDword("LogOptions", &v), err::kSuccess);
  EXPECT_EQ(v, 0x1C7u);
  std::string name;
  EXPECT_EQ(key.EnumValue(0, &name), err::kSuccess);
  EXPECT_EQ(name, "LogOptions");  // the stored name keeps its case
}

TEST_F(RegistryImportTest, AFailingImportChangesNothing) {
  Key key;
  ASSERT_EQ(CreateKey("SOFTWARE\\Before", &key), err::kSuccess);
  ASSERT_EQ(key.SetDword("v", 1), err::kSuccess);
  const std::string before = ExportAll();
  // The last section fails when it is written: the root holds no values.
  const Document doc{Section{"SOFTWARE\\Before", {Value{"v", kDword, {2, 0, 0, 0}}}},
                     Section{"SOFTWARE\\New", {Value{"w", kDword, {3, 0, 0, 0}}}},
                     Section{"", {Value{"x", kDword, {4, 0, 0, 0}}}}};
  // The empty path passes the check made before writing, so the error comes up after the first two
  // sections were written.
  EXPECT_EQ(Import(doc, false), err::kAccessDenied);
  // The transaction was undone: "v" is 1 again and the key New does not exist.
  EXPECT_EQ(ExportAll(), before);
}

}  // namespace
}  // namespace kvt::registry::text
