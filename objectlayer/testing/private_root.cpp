/*
 * Sets up and takes down the registry for one test, and reads back the logs written under its
 * root. The temporary root exists before the constructor's body runs and goes after the
 * destructor's body.
 */
#include "objectlayer/testing/private_root.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "objectlayer/lifetime.h"
#include "platform/registry.h"

namespace QOL::testing {

PrivateRoot::PrivateRoot(bool with_maker_key) {
  // Drops a connection left from before, so the next registry call opens a new one.
  kvt::registry::CloseDatabase();
  if (!with_maker_key) return;
  kvt::registry::Key key;
  EXPECT_EQ(kvt::registry::CreateKey(kMakerKey, &key), 0u);
}

PrivateRoot::~PrivateRoot() {
  ObjectLifetimeManager::Instance().CleanupAll();
  kvt::registry::CloseDatabase();
}

void PrivateRoot::SetDword(const std::string& subkey, const std::string& name, std::uint32_t value) const {
  kvt::registry::Key key;
  ASSERT_EQ(kvt::registry::CreateKey(std::string(kMakerKey) + "\\" + subkey, &key), 0u);
  ASSERT_EQ(key.SetDword(name, value), 0u);
}

std::vector<LogLine> ReadLog(const std::filesystem::path& file) {
  // "2026-12-21 18:46:56.123 [1234] 4 EPF(VORX) 1001 text"
  std::vector<LogLine> lines;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t head = line.find("] ");
    // Lines without the bracketed thread number are skipped. The sample above gives severity 4,
    // module "EPF(VORX)", number "1001" and the text "text".
    if (head == std::string::npos) continue;
    std::istringstream fields(line.substr(head + 2));
    LogLine entry;
    fields >> entry.severity >> entry.module >> entry.number;
    fields.get();  // the blank before the text
    std::getline(fields, entry.text);
    lines.push_back(std::move(entry));
  }
  return lines;
}

}  // namespace QOL::testing
