// The conventions as a host sees them: two plug-ins built alike but for
// their identity, loaded together into helmhost.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "plugintest/helm.h"
#include "platform/registry.h"
#include "testsupport/temp_root.h"

namespace {

using kvt::plugintest::PluginRoot;

// Both libraries are asked within one host run, so the two lines show whether each keeps a mask of
// its own.
constexpr const char* kFlags = "call PROBEA ProbeTraceFlags x x buf\ncall PROBEB ProbeTraceFlags x x buf";

// Builds the line expected for one call: the result 1 in decimal and hex, then the buffer, which
// holds the mask as text.
std::string FlagsLine(const char* probe, const char* mask) {
  return std::string(probe) + ".ProbeTraceFlags = 1 0x00000001 buf=\"" + mask + "\"";
}

TEST(PluginConventions, TraceMasksComeFromTheHostValueOrTheLibraryValue) {
  struct Case {
    const char* name;
    long host;  // -1: no value
    long probe_a;
    const char* mask_a;
    const char* mask_b;
  } cases[] = {
      {"no values", -1, -1, "0x00000000", "0x00000000"},
      {"library value alone", 0, 5, "0xFFFFFFFF", "0x00000000"},
      {"host mask shared, exact", 0x4, 5, "0x00000004", "0x00000004"},
      {"library value ignored under a host mask", 0x1000, 5, "0x00001000", "0x00001000"},
  };
  for (const auto& c : cases) {
    PluginRoot root;
    // -1 writes no value, while 0 writes a real zero; getTraceModeFor treats both alike and goes
    // on to the library's value. That is how a 5 for PROBEA becomes 0xFFFFFFFF while PROBEB, with
    // no value, stays at 0.
    if (c.host >= 0) root.SetDebugValue("helmhost", static_cast<std::uint32_t>(c.host));
    if (c.probe_a >= 0) root.SetDebugValue("PROBEA", static_cast<std::uint32_t>(c.probe_a));
    const auto run = root.Helm(kFlags);
    ASSERT_EQ(run.status, 0) << c.name << "\n" << run.output;
    EXPECT_EQ(run.Lines(), (std::vector<std::string>{FlagsLine("PROBEA", c.mask_a), FlagsLine("PROBEB", c.mask_b)}))
        << c.name;
  }
}

TEST(PluginConventions, ATraceValueStoredAsTextCountsAsZero) {
  PluginRoot root;
  kvt::registry::Key key;
  ASSERT_EQ(kvt::registry::CreateKey("SOFTWARE\\Quorel Networks\\Orvane\\MGMT\\Debug", &key), 0u);
  // Read as numbers, these texts would give a mask of 4 for both libraries; the reader takes only
  // a REG_DWORD, so host and library values both come out as 0.
  ASSERT_EQ(key.SetString("helmhost", "4"), 0u);
  ASSERT_EQ(key.SetString("PROBEA", "5"), 0u);
  key.Close();
  const auto run = root.Helm(kFlags);
  EXPECT_EQ(run.Lines(), (std::vector<std::string>{FlagsLine("PROBEA", "0x00000000"), FlagsLine("PROBEB", "0x00000000")}));
}

TEST(PluginConventions, HostMaskTracesOnlyTheLibraryOfThatBitAndShowsFinalResults) {
  PluginRoot root;
  root.SetDebugValue("helmhost", 0x4);
  root.WriteSubsysCfg("[R]\nFields=Color,Pin\n");
  const auto run = root.Helm(
      "call PROBEA ProbeGetInfo R Nope buf\n"
      "call PROBEB ProbeGetInfo R Nope buf\n"
      "call PROBEA ProbeSetInfo R Pin buf=\"s3cr3t\"");
  ASSERT_EQ(run.status, 0) << run.output;
  // The two codes differ only in bits 16 to 23, 0x05 against 0x0D; the low 16 bits are 0x043B in
  // both. This error module is a different number from the trace module id in the trace lines.
  EXPECT_EQ(run.Lines()[0], "PROBEA.ProbeGetInfo = -133888965 0xF805043B buf=\"\"");
  EXPECT_EQ(run.Lines()[1], "PROBEB.ProbeGetInfo = -133364677 0xF80D043B buf=\"\"");
  const std::string trace = root.Trace();
  // Module id 2 is PROBEA's; PROBEB (module id 12) stays silent.
  EXPECT_NE(trace.find(" 2 open 1 result=1 \"R\" \"Nope\"\n"), std::string::npos) << trace;
  // The open line showed the starting value 1; the close reads the variable again through its
  // pointer, and so shows the error.
  EXPECT_NE(trace.find(" 2 close 1 result=-133888965 (0xF805043B)\n"), std::string::npos) << trace;
  EXPECT_EQ(trace.find(" 12 "), std::string::npos) << trace;
  EXPECT_NE(trace.find(" 2 open 7 result=1 \"R\" ***\n"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("s3cr3t"), std::string::npos) << trace;
  // Only the trace hides the secret; the configuration file receives it unchanged.
  EXPECT_NE(root.ReadSubsysCfg().find("Pin=s3cr3t"), std::string::npos);
}

TEST(PluginConventions, FieldLookupServesStandardFieldsListedFieldsAndRows) {
  PluginRoot root;
  // Extra is listed but has no value, which reads as an empty success. Pin is not listed, and
  // fails with the same 0x043B as a record that does not exist.
  root.WriteSubsysCfg("[R]\nFields=Color,Extra,Descr\nColor=blue\nDescr=A record\n");
  const auto run = root.Helm(
      "call PROBEA ProbeGetInfo R fields buf\n"
      "call PROBEA ProbeGetInfo R COLOR buf\n"
      "call PROBEA ProbeGetInfo R Extra buf\n"
      "call PROBEA ProbeSetInfo R Extra buf=\"kept\"\n"
      "call PROBEA ProbeGetInfo R Pin buf\n"
      "call PROBEA ProbeSetInfo R color buf=\"far-too-long\"\n"
      "call PROBEA ProbeSetInfo R color buf=\"red\"\n"
      "call PROBEA ProbeGetInfo R Descr buf\n"
      "call PROBEA ProbeGetInfo NoRecord Color buf");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.Lines(), (std::vector<std::string>{
                             "PROBEA.ProbeGetInfo = 1 0x00000001 buf=\"Color,Extra,Descr\"",
                             "PROBEA.ProbeGetInfo = 1 0x00000001 buf=\"blue\"",
                             "PROBEA.ProbeGetInfo = 1 0x00000001 buf=\"\"",
                             "PROBEA.ProbeSetInfo = 1 0x00000001 buf=\"kept\"",
                             "PROBEA.ProbeGetInfo = -133888965 0xF805043B buf=\"\"",
                             "PROBEA.ProbeSetInfo = -133888767 0xF8050501 buf=\"far-too-long\"",
                             "PROBEA.ProbeSetInfo = 1 0x00000001 buf=\"red\"",
                             "PROBEA.ProbeGetInfo = 1 0x00000001 buf=\"A record\"",
                             "PROBEA.ProbeGetInfo = -133888965 0xF805043B buf=\"\"",
                         }));
  // The set named the field "color", yet the value lands under the file's own spelling, and the
  // refused "far-too-long" has left no trace in it.
  EXPECT_NE(root.ReadSubsysCfg().find("Color=red\n"), std::string::npos);
}

TEST(PluginConventions, EachLibraryExportsItsTableAndNothingElse) {
  for (const char* probe : {"PROBEA", "PROBEB"}) {
    // Comparing whole sets catches a helper that slipped into the exports as well as a missing
    // function.
    EXPECT_EQ(kvt::plugintest::ExportedNames(kvt::plugintest::PluginLibrary(probe)),
              (std::set<std::string>{"ProbeGetInfo", "ProbeSetInfo", "ProbeTraceFlags"}))
        << probe;
  }
}

}  // namespace
