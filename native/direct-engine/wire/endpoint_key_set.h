// A set of endpoint keys for de-duplicating lists of at most 128 endpoints.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "wire/endpoint.h"

namespace orbelune::wire {

// Two endpoints have the same endpointKey exactly when their address texts
// are byte-equal and their ports are equal (the key is the address, bracketed
// when it holds a colon, then ":" and the port without leading zeros, so it
// splits back one way only). The set therefore compares the pair and builds
// no key strings. It keeps views of the addresses: the endpoints must outlive
// it. Lists are short and ports rarely collide, so a scan that compares the
// port first is cheaper than hashing.
class EndpointKeySet {
 public:
  explicit EndpointKeySet(size_t capacity) { keys_.reserve(capacity); }

  // Marks the endpoint's key and reports whether it was new.
  bool insert(const Endpoint& ep) {
    for (const auto& [address, port] : keys_) {
      if (port == ep.Port && address == ep.Address) return false;
    }
    keys_.emplace_back(ep.Address, ep.Port);
    return true;
  }

 private:
  std::vector<std::pair<std::string_view, uint16_t>> keys_;
};

}  // namespace orbelune::wire
