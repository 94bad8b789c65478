#include "platform/netaddr.h"

#include <algorithm>
#include <cstring>

namespace orbelune::platform {
namespace {

// The 16-byte form of an IPv4 address: ::ffff:a.b.c.d (RFC 4291 section 2.5.5.2).
constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted decimal: exactly four parts, each 0-255 without leading zeros (a
// leading zero reads as octal in some parsers, so such text is ambiguous).
std::optional<std::array<uint8_t, 4>> parseV4(std::string_view text) {
  std::array<uint8_t, 4> out{};
  size_t pos = 0;
  for (size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && isDigit(text[pos]) && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const size_t len = pos - start;
    if (len == 0 || value > 255) return std::nullopt;
    if (len > 1 && text[start] == '0') return std::nullopt;
    out[part] = static_cast<uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

// The RFC 4291 section 2.2 text forms: eight groups of 1-4 hex digits, "::"
// standing for one or more zero groups at most once, and an optional dotted
// IPv4 tail in place of the last two groups.
std::optional<std::array<uint8_t, 16>> parseV6(std::string_view text) {
  std::array<uint8_t, 16> out{};
  size_t groups = 0;             // 16-bit groups written so far
  std::optional<size_t> gapAt;   // group index where "::" stands
  size_t pos = 0;

  if (text.starts_with("::")) {
    gapAt = 0;
    pos = 2;
  } else if (text.starts_with(":")) {
    return std::nullopt;
  }
  while (pos < text.size()) {
    if (groups == 8) return std::nullopt;
    // A dotted IPv4 tail ends the text and takes the last two groups.
    const size_t end = text.find(':', pos);
    const std::string_view field = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (end == std::string_view::npos && field.find('.') != std::string_view::npos) {
      if (groups > 6) return std::nullopt;
      const auto v4 = parseV4(field);
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), out.begin() + static_cast<std::ptrdiff_t>(groups * 2));
      groups += 2;
      pos = text.size();
      break;
    }
    if (field.empty() || field.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : field) {
      const int h = hexValue(c);
      if (h < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(h);
    }
    out[groups * 2] = static_cast<uint8_t>(value >> 8);
    out[groups * 2 + 1] = static_cast<uint8_t>(value);
    ++groups;
    pos += field.size();
    if (pos == text.size()) break;
    // pos is at a ':'.
    ++pos;
    if (pos < text.size() && text[pos] == ':') {
      if (gapAt) return std::nullopt;  // "::" at most once
      gapAt = groups;
      ++pos;
    } else if (pos == text.size()) {
      return std::nullopt;  // a single trailing ':'
    }
  }

  if (gapAt) {
    // "::" must stand for at least one group.
    if (groups == 8) return std::nullopt;
    const size_t tail = groups - *gapAt;
    const size_t shift = 8 - groups;
    std::memmove(out.data() + (*gapAt + shift) * 2, out.data() + *gapAt * 2, tail * 2);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(*gapAt * 2),
              out.begin() + static_cast<std::ptrdiff_t>((*gapAt + shift) * 2), 0);
  } else if (groups != 8) {
    return std::nullopt;
  }
  return out;
}

void appendV4(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    out.append(std::to_string(b[i]));
  }
}

// RFC 5952 section 4: lower case, no leading zeros, the longest run of two
// or more zero groups (the first one on a tie) compressed to "::".
std::string formatV6(const std::array<uint8_t, 16>& b) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int bestStart = -1;
  int bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out.append("::");
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    const uint16_t g = groups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int nibble = (g >> shift) & 0xf;
      if (nibble == 0 && !started && shift > 0) continue;
      started = true;
      out.push_back(kHex[nibble]);
    }
  }
  return out;
}

// The port of "host:port" text: decimal digits without a leading zero.
std::optional<uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// The classes look at the IPv4 bytes of both 4-byte and mapped addresses
// (as the socket API reports IPv4 peers on a dual-stack socket); everything
// else is classified as IPv6.
const uint8_t* v4Bytes(const IPAddr& ip) {
  return ip.Is4() || ip.Is4In6() ? ip.Bytes16().data() + 12 : nullptr;
}

}  // namespace

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const std::array<uint8_t, 4> bytes = {a, b, c, d};
  return V4(std::span<const uint8_t, 4>(bytes));
}

IPAddr IPAddr::V4(std::span<const uint8_t, 4> bytes) {
  IPAddr ip;
  ip.family_ = 4;
  std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), ip.bytes_.begin());
  std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin() + 12);
  return ip;
}

IPAddr IPAddr::V6(std::span<const uint8_t, 16> bytes) {
  IPAddr ip;
  ip.family_ = 6;
  std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin());
  return ip;
}

IPAddr IPAddr::V6Any() { return V6(std::array<uint8_t, 16>{}); }

IPAddr IPAddr::V6Loopback() {
  std::array<uint8_t, 16> b{};
  b[15] = 1;
  return V6(b);
}

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  if (text.find(':') != std::string_view::npos) {
    if (auto b = parseV6(text)) return V6(*b);
    return std::nullopt;
  }
  if (auto b = parseV4(text)) return V4(*b);
  return std::nullopt;
}

bool IPAddr::Is4In6() const {
  return family_ == 6 && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), bytes_.begin());
}

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  IPAddr ip = *this;
  ip.family_ = 4;
  return ip;
}

IPAddr IPAddr::As16() const {
  if (!Is4()) return *this;
  IPAddr ip = *this;
  ip.family_ = 6;
  return ip;
}

std::span<const uint8_t> IPAddr::Bytes() const {
  if (Is4()) return std::span<const uint8_t>(bytes_).subspan(12);
  if (Is6()) return bytes_;
  return {};
}

std::string IPAddr::String() const {
  std::string out;
  if (Is4()) {
    appendV4(out, bytes_.data() + 12);
  } else if (Is4In6()) {
    // RFC 5952 section 5: mapped addresses keep the dotted IPv4 tail.
    out = "::ffff:";
    appendV4(out, bytes_.data() + 12);
  } else if (Is6()) {
    out = formatV6(bytes_);
  } else {
    out = "invalid IP";
  }
  return out;
}

bool IPAddr::IsUnspecified() const {
  if (const uint8_t* v4 = v4Bytes(*this)) return v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] == 0;
  return Is6() && std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b == 0; });
}

bool IPAddr::IsLoopback() const {
  if (const uint8_t* v4 = v4Bytes(*this)) return v4[0] == 127;
  return Is6() && *this == V6Loopback();
}

bool IPAddr::IsMulticast() const {
  if (const uint8_t* v4 = v4Bytes(*this)) return (v4[0] & 0xf0) == 0xe0;
  return Is6() && bytes_[0] == 0xff;
}

bool IPAddr::IsLinkLocalUnicast() const {
  if (const uint8_t* v4 = v4Bytes(*this)) return v4[0] == 169 && v4[1] == 254;
  return Is6() && bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool IPAddr::IsLinkLocalMulticast() const {
  if (const uint8_t* v4 = v4Bytes(*this)) return v4[0] == 224 && v4[1] == 0 && v4[2] == 0;
  return Is6() && bytes_[0] == 0xff && bytes_[1] == 0x02;
}

bool IPAddr::IsPrivate() const {
  if (const uint8_t* v4 = v4Bytes(*this)) {
    return v4[0] == 10 || (v4[0] == 172 && (v4[1] & 0xf0) == 16) || (v4[0] == 192 && v4[1] == 168);
  }
  // RFC 4193 unique local addresses.
  return Is6() && (bytes_[0] & 0xfe) == 0xfc;
}

bool IPAddr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  if (const uint8_t* v4 = v4Bytes(*this)) {
    if (v4[0] == 255 && v4[1] == 255 && v4[2] == 255 && v4[3] == 255) return false;
  }
  return !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

std::string UDPAddr::String() const {
  std::string out;
  if (ip.Is6()) {
    out.append("[").append(ip.String()).append("]");
  } else {
    out = ip.String();
  }
  out.append(":").append(std::to_string(port));
  return out;
}

std::optional<UDPAddr> UDPAddr::Parse(std::string_view text) {
  std::string_view host;
  std::string_view portText;
  if (text.starts_with("[")) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    portText = text.substr(close + 2);
    // Brackets are for IPv6 only.
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    portText = text.substr(colon + 1);
  }
  const auto ip = IPAddr::Parse(host);
  const auto port = parsePort(portText);
  if (!ip || !port) return std::nullopt;
  return UDPAddr{*ip, *port};
}

socklen_t UDPAddr::ToSockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof(out));
  if (ip.Is4()) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    std::memcpy(&sin.sin_addr, ip.Bytes().data(), 4);
    std::memcpy(&out, &sin, sizeof(sin));
    return sizeof(sin);
  }
  if (ip.Is6()) {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    std::memcpy(&sin6.sin6_addr, ip.Bytes().data(), 16);
    std::memcpy(&out, &sin6, sizeof(sin6));
    return sizeof(sin6);
  }
  return 0;
}

std::optional<UDPAddr> UDPAddr::FromSockaddr(const sockaddr* sa, socklen_t len) {
  using Family = decltype(sockaddr::sa_family);  // sa_family_t; Winsock has no such name
  if (sa == nullptr || len < static_cast<socklen_t>(sizeof(Family))) return std::nullopt;
  Family family;
  std::memcpy(&family, reinterpret_cast<const char*>(sa) + offsetof(sockaddr, sa_family), sizeof(family));
  if (family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in sin;
    std::memcpy(&sin, sa, sizeof(sin));
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin.sin_addr, 4);
    return UDPAddr{IPAddr::V4(b), ntohs(sin.sin_port)};
  }
  if (family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sa, sizeof(sin6));
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sin6.sin6_addr, 16);
    return UDPAddr{IPAddr::V6(b), ntohs(sin6.sin6_port)};
  }
  return std::nullopt;
}

}  // namespace orbelune::platform
