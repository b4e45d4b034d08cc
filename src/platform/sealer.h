// Sealing the station token for this machine.
//
// A sealed text is "dpapi:" followed by standard base64 (with padding) of the
// protected bytes; the name of the prefix stays for compatibility of state
// files. Opening tells apart a text that will never open (lost) from one that
// cannot be opened right now (unavailable).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace platform {

inline constexpr std::string_view kSealedPrefix = "dpapi:";

enum class OpenedKind { Opened = 0, Lost = 1, Unavailable = 2 };

struct Opened {
  OpenedKind Kind = OpenedKind::Lost;
  std::string Value;  // the token, for Opened only
};

// Seals and opens station tokens. Implementations are safe to call from any
// thread.
class Sealer {
 public:
  virtual ~Sealer() = default;
  // The sealed text, or empty when sealing fails (an empty token included).
  virtual std::string Seal(const std::string& token) = 0;
  virtual Opened Open(const std::string& sealed) = 0;
};

// Where the secret lies: /var/lib/quorvel/seal.key for root (the service);
// for an ordinary user running in the foreground, quorvel-rudovovov/seal.key
// under their own state folder ($XDG_STATE_HOME, else ~/.local/state), so
// that their tokens are never readable by others.
std::string DefaultSealKeyPath();
// root's secret (the service's): /var/lib/quorvel/seal.key.
std::string MachineSealKeyPath();

// Where the machine sealer keeps its secret and finds the machine's id.
struct MachineSealerOptions {
  // A random 32-byte secret, made on first use (mode 0600, folder 0700).
  std::string KeyPath = DefaultSealKeyPath();
  std::string MachineIDPath = "/etc/machine-id";
  // Associated data binding sealed texts to this program; the build's
  // seal entropy when empty.
  std::string Entropy;
};

// AES-256-GCM under a key derived by HKDF-SHA256 from the secret file and the
// machine id. A text sealed on another machine or damaged is lost; a secret
// that cannot be read now (I/O, permission) makes it unavailable.
class MachineSealer final : public Sealer {
 public:
  explicit MachineSealer(MachineSealerOptions opts = {});
  std::string Seal(const std::string& token) override;
  Opened Open(const std::string& sealed) override;

 private:
  MachineSealerOptions opts_;
};

// An in-memory sealer for tests: texts open only in the instance that sealed
// them (another instance is another machine). Tests can make sealing fail and
// force a kind for a given sealed text.
class MemorySealer final : public Sealer {
 public:
  std::string Seal(const std::string& token) override;
  Opened Open(const std::string& sealed) override;

  void FailSeals(bool fail);
  // Opening this sealed text answers kind (Opened restores normal opening).
  void Force(const std::string& sealed, OpenedKind kind);
  int Opens() const;

 private:
  mutable std::mutex mu_;                      // guards everything below
  std::map<std::string, std::string> tokens_;  // sealed text -> token
  std::map<std::string, OpenedKind> forced_;
  bool failSeals_ = false;
  int counter_ = 0;
  int opens_ = 0;
};

}  // namespace platform
