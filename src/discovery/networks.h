// Local IPv4 networks to search: the system's adapters narrowed to the
// physical ones (virtual switches, containers, VPNs and Bluetooth only when
// nothing else exists), expanded into a de-duplicated host list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/platform/networks.h"

namespace discovery {

using Adapter = platform::Adapter;

struct LocalNetwork {
  std::string Interface;  // the adapter's name
  uint32_t Address = 0;   // this PC's own address, first octet in the top byte
  int Prefix = 0;         // 0..30
  bool Virtual = false;
  bool operator==(const LocalNetwork&) const = default;
};

// The networks of the running system; empty when the adapters cannot be read.
std::vector<LocalNetwork> SystemNetworks();
std::vector<LocalNetwork> SystemNetworks(const platform::Networks& source);
std::vector<LocalNetwork> SelectNetworks(const std::vector<Adapter>& adapters);
bool isVirtual(const Adapter& a);
// The hosts to probe, in order, without repeats (at most 253 per network).
std::vector<uint32_t> hostsOf(const std::vector<LocalNetwork>& networks);

}  // namespace discovery
