// The feature table that VORX offers the sets: names with the access codes
// the core expects. Each call reads the value afresh and each change writes
// it whole, then asks VORX to reload it.

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fields.h"

namespace voicecfg {
namespace {

constexpr char kValue[] = "FeatureInfo";
// A row is a 26-byte name field followed by a 13-byte code field, so row i starts at byte 39 * i.
constexpr std::size_t kRecord = 39;
constexpr std::size_t kNameSize = 26;
constexpr std::size_t kCodeSize = 13;
constexpr int kMostRows = 255;

struct Table {
  std::vector<std::uint8_t> data;
  // The last record is the terminator and is not counted: 507 bytes make 13 records, hence 12
  // rows.
  int rows() const { return static_cast<int>(data.size() / kRecord) - 1; }
  std::string name(int index) const {
    const char* at = reinterpret_cast<const char*>(&data[static_cast<std::size_t>(index) * kRecord]);
    // The length is bounded by the field, so a name that fills all 26 bytes without a NUL does not
    // run on into the code.
    return std::string(at, ::strnlen(at, kNameSize));
  }
  std::string code(int index) const {
    const char* at = reinterpret_cast<const char*>(&data[static_cast<std::size_t>(index) * kRecord + kNameSize]);
    return std::string(at, ::strnlen(at, kCodeSize));
  }
  // The match is exact, case included, and gives the first row's index from 0, one below the
  // number in the F field names.
  int find(const std::string& wanted) const {
    for (int i = 0; i < rows(); ++i)
      if (name(i) == wanted) return i;
    return -1;
  }
};

// Leaves the key open for the caller, so that Read can fetch the value through the same key.
int SizeOf(RegKey* key, REG_VALINFO* info) {
  int result = openRegKey(RegRoot::LocalMachine, VorxKey(), key, false);
  if (result > 0) result = getRegValInfo(*key, kValue, info);
  return result;
}

int Read(Table* table) {
  RegKey key;
  REG_VALINFO info;
  int result = SizeOf(&key, &info);
  if (result <= 0) return result;
  table->data.assign(info.size, 0);
  std::size_t size = table->data.size();
  result = getRegBinVal(key, kValue, table->data.data(), &size);
  // A value shorter than its terminator holds no rows.
  if (result > 0 && size < kRecord) table->data.assign(kRecord, 0);
  if (result > 0) table->data.resize(size - size % kRecord);
  return result;
}

// The value is stored before VORX is asked to reload, so the reload finds the new rows. When the
// write fails no request is sent; when only the request fails, its error is returned although the
// new table is already stored.
int WriteAndReload(const std::vector<std::uint8_t>& data) {
  int result = setRegBinVal(RegRoot::LocalMachine, VorxKey(), kValue, data.data(), data.size());
  if (result <= 0) return result;
  PelivoxHVO hvo;
  return hvo.setFeatureTableUpdate();
}

// Copies without a bound of its own: name must be under 26 bytes and code under 13, which SplitRow
// has checked. The zero fill supplies the NULs.
std::vector<std::uint8_t> Record(const std::string& name, const std::string& code) {
  std::vector<std::uint8_t> record(kRecord, 0);
  std::memcpy(record.data(), name.data(), name.size());
  std::memcpy(record.data() + kNameSize, code.data(), code.size());
  return record;
}

bool isValidFeatureCode(const std::string& code) {
  // The cast keeps isdigit defined for bytes that are negative as char. An empty code would pass
  // here, but SplitRow has refused it already.
  for (char c : code)
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '*' && c != '#') return false;
  return true;
}

bool isValidFeatureName(const std::string& name) {
  // One letter or digit anywhere is enough; other characters are allowed beside it.
  for (char c : name)
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return false;
}

// Name and code of a row text, checked: the errors of the caller's kind.
struct RowErrors {
  // Given by the caller because a change and an add report a missing column with different codes.
  int missing;
  int bad_name;
  int bad_code;
};
int SplitRow(const char* text, const RowErrors& errors, std::string* name, std::string* code) {
  TokenList columns(text != nullptr ? text : "");
  // Both columns must be there and not empty; columns after the second are ignored.
  if (columns[0] == nullptr || columns[1] == nullptr || columns[0][0] == '\0' || columns[1][0] == '\0')
    return errors.missing;
  *name = columns[0];
  *code = columns[1];
  // What does not fit its field is refused, never cut.
  if (!isValidFeatureName(*name) || name->size() >= kNameSize) return errors.bad_name;
  // The limit leaves room for the NUL, so a code has at most 12 characters and a name at most 25.
  if (!isValidFeatureCode(*code) || code->size() >= kCodeSize) return errors.bad_code;
  return 1;
}

}  // namespace

int GetFeatureList(const char*, char* out) {
  int result = 1;
  FunctionTrace trace(173, &result, "");
  RegKey key;
  REG_VALINFO info;
  result = SizeOf(&key, &info);
  if (result <= 0) return result;
  // The value's size alone gives the row count, so the rows themselves are not read.
  int rows = static_cast<int>(info.size / kRecord) - 1;
  if (rows > kMostRows) rows = kMostRows;
  std::string list;
  for (int row = 1; row <= rows; ++row) list += (row > 1 ? ",F" : "F") + std::to_string(row);
  Put(out, list);
  traceEvent(174, "s", out);
  return result;
}

int getFeatureInfo(int number, char* out) {
  int result = 5;
  FunctionTrace trace(175, &result, "d", number);
  if (number < 1) return result;
  Table table;
  result = Read(&table);
  if (result <= 0) return result;
  // A number past the last row leaves out untouched and still returns the read's success, so it is
  // not an error.
  if (number <= table.rows()) Put(out, table.name(number - 1) + "," + table.code(number - 1));
  return result;
}

int setFeatureInfo(const char* field, const char* text) {
  int result = 1;
  FunctionTrace trace(176, &result, "ss", field, text);
  int number = 0;
  // Anything that is not F and a number becomes 0, which the range check below refuses.
  if (field == nullptr || field[0] != 'F' || std::sscanf(field + 1, "%d", &number) != 1) number = 0;
  Table table;
  result = Read(&table);
  if (result <= 0) return result;
  // Assigning to result before returning keeps the variable that the trace points to equal to the
  // code the caller gets.
  if (number < 1 || number > table.rows()) return result = VCFG_ERR(5, 140);
  std::string name, code;
  result = SplitRow(text, {VCFG_ERR(5, 140), VCFG_ERR(5, 144), VCFG_ERR(5, 145)}, &name, &code);
  if (result <= 0) return result;
  // Names stay unique, but a row may keep its own name, so that its code alone can be changed.
  const int owner = table.find(name);
  if (owner != -1 && owner != number - 1) return result = VCFG_ERR(1, 142);
  const auto record = Record(name, code);
  // F3 overwrites the 39 bytes from offset 78; the other rows and the table's size stay as they
  // are.
  std::memcpy(&table.data[static_cast<std::size_t>(number - 1) * kRecord], record.data(), kRecord);
  result = WriteAndReload(table.data);
  return result;
}

int AddFeature(const char*, char* text) {
  int result = 1;
  FunctionTrace trace(181, &result, "s", text);
  Table table;
  result = Read(&table);
  if (result <= 0) return result;
  // Checked before the text is looked at, so a full table gives this error even for a malformed
  // row.
  if (table.rows() >= kMostRows) return result = VCFG_ERR(1, 141);
  std::string name, code;
  result = SplitRow(text, {VCFG_ERR(5, 143), VCFG_ERR(5, 144), VCFG_ERR(5, 145)}, &name, &code);
  if (result <= 0) return result;
  if (table.find(name) != -1) return result = VCFG_ERR(1, 143);
  const auto record = Record(name, code);
  // The new record goes between the last row and the terminator, which must stay last: 507 bytes
  // grow to 546, with the new row at offset 468.
  std::vector<std::uint8_t> data(table.data.begin(), table.data.end() - kRecord);
  data.insert(data.end(), record.begin(), record.end());
  data.insert(data.end(), table.data.end() - kRecord, table.data.end());
  result = WriteAndReload(data);
  return result;
}

int deleteFeature(const char*, char* text) {
  int result = 1;
  FunctionTrace trace(177, &result, "s", text);
  Table table;
  result = Read(&table);
  if (result <= 0) return result;
  std::string head = text != nullptr ? text : "";
  // The text is a list entry such as "F2 Feature 2"; whatever follows the first comma is dropped.
  head = head.substr(0, head.find(','));
  TokenList words(head.c_str(), " ");
  std::vector<std::string> parts;
  for (int i = 0; i < words.getTokenCount(); ++i)
    if (words[i][0] != '\0') parts.emplace_back(words[i]);
  if (parts.empty()) return result = VCFG_ERR(5, 147);
  int number = 0;
  if (parts[0][0] != 'F' || std::sscanf(parts[0].c_str() + 1, "%d", &number) != 1) number = 0;
  std::string name;
  // The words after the number are joined again by single spaces, since a name may contain spaces.
  for (std::size_t i = 1; i < parts.size(); ++i) name += (i > 1 ? " " : "") + parts[i];
  // The number is only checked against the range; the name alone picks the row to erase.
  if (number < 0 || number > table.rows()) return result = VCFG_ERR(5, 147);
  const int row = table.find(name);
  if (row == -1) return result = VCFG_ERR(5, 146);
  std::vector<std::uint8_t> data(table.data);
  // Later rows move up by one record, so their F numbers drop by one.
  data.erase(data.begin() + static_cast<long>(row) * static_cast<long>(kRecord),
             data.begin() + static_cast<long>(row + 1) * static_cast<long>(kRecord));
  result = WriteAndReload(data);
  return result;
}

}  // namespace voicecfg
