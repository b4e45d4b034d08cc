// Network adapter enumeration: the system's adapters with their flags, MAC
// address and unicast IP addresses with masks. The Linux backend reads
// getifaddrs; tests use FakeNetworks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/core/error.h"

namespace platform {

// An IP address with its network mask: 4 bytes each for IPv4, 16 for IPv6.
struct IPNet {
  std::vector<uint8_t> IP;
  std::vector<uint8_t> Mask;
  bool operator==(const IPNet&) const = default;
};

struct Adapter {
  std::string Name;  // the name the user sees
  bool Up = false;
  bool Loopback = false;
  bool PointToPoint = false;
  std::vector<uint8_t> HardwareAddr;  // may be empty
  std::vector<IPNet> Addrs;
  bool operator==(const Adapter&) const = default;
};

class Networks {
 public:
  virtual ~Networks() = default;
  // The adapters in the order the system lists them.
  virtual core::Result<std::vector<Adapter>> Adapters() const = 0;
};

// The running system's adapters.
std::shared_ptr<const Networks> SystemNetworkSource();

// A fixed answer, for tests.
class FakeNetworks : public Networks {
 public:
  explicit FakeNetworks(std::vector<Adapter> adapters) : answer_(std::move(adapters)) {}
  explicit FakeNetworks(core::Error err) : answer_(std::unexpected(std::move(err))) {}
  core::Result<std::vector<Adapter>> Adapters() const override { return answer_; }

 private:
  core::Result<std::vector<Adapter>> answer_;
};

}  // namespace platform
