/*
 * An IPv4 address or mask held as four bytes in written order, with its dotted text beside them.
 * Arithmetic converts the bytes to a host-order number and back, and setAddrFromHostDWord()
 * refreshes the text so both forms agree. Validity is a separate mark set by the constructors.
 */
#include <cstdio>
#include <cstring>

#include "outside/basekit.h"
#include "platform/net.h"

namespace {

std::uint32_t FromBytes(const unsigned char* b) {
  // The casts come before the shifts because a byte of 128 or more shifted by 24 would overflow
  // int.
  return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
         static_cast<std::uint32_t>(b[2]) << 8 | b[3];
}

bool ValidMask(std::uint32_t m) { return m != 0 && ((~m + 1) & ~m) == 0; }

}  // namespace

IpAddress::IpAddress() : address_{0, 0, 0, 0}, text_{}, valid_(0) { SetText(); }

IpAddress::IpAddress(const char* dotted, bool is_mask) : address_{0, 0, 0, 0}, text_{}, valid_(0) {
  kvt::net::Ipv4 parsed = 0;  // network order: the bytes as written
  if (dotted != nullptr && kvt::net::ParseIpv4(dotted, &parsed) == 0) {
    std::memcpy(address_, &parsed, 4);
    // A malformed mask keeps its bytes and text but is marked invalid; unparsable text stays
    // 0.0.0.0.
    valid_ = !is_mask || ValidMask(FromBytes(address_)) ? 1 : 0;
  }
  SetText();
}

IpAddress::IpAddress(std::uint32_t host_order, bool is_mask) : address_{}, text_{}, valid_(1) {
  setAddrFromHostDWord(host_order);
  if (is_mask && !ValidMask(host_order)) valid_ = 0;
}

void IpAddress::SetText() {
  std::snprintf(text_, sizeof text_, "%u.%u.%u.%u", address_[0], address_[1], address_[2], address_[3]);
}

// Bytes are stored highest first, so memcmp orders addresses by number.
int IpAddress::compare(const IpAddress& other) const { return std::memcmp(address_, other.address_, 4); }

IpAddress IpAddress::subnetBase(const IpAddress& mask) const {
  return IpAddress(getAddrAsHostDWord() & mask.getAddrAsHostDWord());
}

IpAddress IpAddress::subnetTop(const IpAddress& mask) const {
  return IpAddress(getAddrAsHostDWord() | ~mask.getAddrAsHostDWord());
}

IpAddress& IpAddress::addrAdd(std::int64_t count) {
  setAddrFromHostDWord(static_cast<std::uint32_t>(getAddrAsHostDWord() + static_cast<std::uint64_t>(count)));
  return *this;
}

IpAddress& IpAddress::operator++() { return addrAdd(1); }
IpAddress& IpAddress::operator--() { return addrAdd(-1); }

std::int64_t IpAddress::addrDiff(const IpAddress& other) const {
  return static_cast<std::int64_t>(other.getAddrAsHostDWord()) - static_cast<std::int64_t>(getAddrAsHostDWord());
}

std::int64_t IpAddress::addrInSubnet() const {
  return static_cast<std::int64_t>(~getAddrAsHostDWord()) + 1;
}

std::uint32_t IpAddress::getAddrAsHostDWord() const { return FromBytes(address_); }

// Leaves valid_ as it was.
void IpAddress::setAddrFromHostDWord(std::uint32_t host_order) {
  address_[0] = static_cast<unsigned char>(host_order >> 24);
  address_[1] = static_cast<unsigned char>(host_order >> 16);
  address_[2] = static_cast<unsigned char>(host_order >> 8);
  address_[3] = static_cast<unsigned char>(host_order);
  SetText();
}

bool IpAddress::isOk() const { return valid_ != 0; }
// Points into this object, so the text changes with the address and ends with the object.
IpAddress::operator const char*() const { return text_; }
