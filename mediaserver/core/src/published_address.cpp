// The address ZebManager announces to its clients: the registry's value when
// it is one of ours, else the first address of an interface that is up and
// not loopback (loopback addresses come last).

#include <arpa/inet.h>

#include <vector>

#include "mediaserver/core/log.h"
#include "mediaserver/core/settings.h"
#include "platform/net.h"

namespace kvt::zbm {
namespace {

constexpr std::uint32_t kEventInvalidPublishedAddress = 0xC0FF0BB9;

err::Code LocalAddresses(std::vector<net::Ipv4>* out) {
  std::vector<net::AddressRow> rows;
  if (err::Code rc = net::AddressTable(&rows); rc != 0) return rc;
  for (bool loopback : {false, true}) {
    for (const net::AddressRow& row : rows) {
      if (row.up && row.loopback == loopback) out->push_back(row.address);
    }
  }
  return 0;
}

}  // namespace

int PublishedIpCheck() {
  std::uint32_t value = 0;
  const int read = RegReadDword("PublishedIpAddress", &value);
  std::vector<net::Ipv4> locals;
  const bool have_locals = LocalAddresses(&locals) == 0;
  bool invalid = false;
  if (read == 0) {
    const std::uint32_t stored = htonl(value);
    g_published_address.store(stored);
    LogInfo("Published IP address from registry: %08X", stored);
    if (!have_locals) return read;
    bool matched = false;
    for (net::Ipv4 address : locals) {
      LogInfo("Local IP address %08X", address);
      if (address == stored) {
        LogInfo("Published IP address okay");
        matched = true;
      }
    }
    if (matched) return read;
    constexpr const char* kInvalid = "Registry contains an invalid published IP address";
    LogError("%s", kInvalid);
    EventLogWrite(kSeverityError, kEventInvalidPublishedAddress, kInvalid);
    invalid = true;
  }
  const std::uint32_t first = have_locals && !locals.empty() ? locals.front() : 0;
  g_published_address.store(first);
  LogInfo("Published IP address set to the first NIC - %08X", first);
  return invalid ? static_cast<int>(err::kInvalidData) : read;
}

}  // namespace kvt::zbm
