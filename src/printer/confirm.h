// How far a printer can confirm a ticket, learnt per printer address and
// remembered across runs.
//
// ESC/POS printers differ: some answer nothing, some answer the real-time
// status (DLE EOT) only, some answer the transmit status (GS r 1) once the
// data before it has been processed, and some answer a process ID (GS ( H)
// once the data before it is on paper. A print asks the most the printer has
// shown it answers, so "printed" means the printer said so wherever it can.
// GS ( H is only tried on a test print a person watches: a printer without
// it prints the request as text.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/json.h"

namespace printer {

// Ordered: a higher level confirms more.
enum class Confirms { Unknown = 0, None, Realtime, Processed, Printed };

// "none", "realtime", "processed", "printed"; empty for Unknown.
std::string_view ConfirmName(Confirms c);
// The level of a name; Unknown for anything else.
Confirms ParseConfirms(std::string_view name);
// What the page says of a level, in plain Spanish.
std::string ConfirmText(Confirms c);

// What was learnt of the printer at one address.
struct Learned {
  std::string Address{};  // AddressKey
  Confirms Level = Confirms::Unknown;
  // GS I manufacturer and model when it gave them: the device the level
  // belongs to. Another device at the address is not this printer.
  std::string Manufacturer{};
  std::string Model{};

  bool operator==(const Learned&) const = default;
};

// Manufacturer and model as one text ("EPSON TM-T20III"); empty when both are.
std::string IdentityText(std::string_view manufacturer, std::string_view model);

// The kept records as the state document holds them, and back (tolerant:
// an entry without an address or with an unknown level is skipped).
core::OrderedJson LearnedToJson(const std::vector<Learned>& all);
std::vector<Learned> LearnedFromValue(const core::Value& v);

// Misses in a row (no confirmation while the printer said it was fine)
// before a printer steps down one level.
inline constexpr int kMissesBeforeStepDown = 3;
// Printers remembered; the oldest learnt is forgotten first.
inline constexpr size_t kLearnedKept = 16;

// The learnt levels of every printer used. Safe from any thread; Changed
// runs after a change, outside the book's lock, with every record.
class ConfirmBook {
 public:
  using Changed = std::function<void(const std::vector<Learned>&)>;
  explicit ConfirmBook(Changed changed = {}) : changed_(std::move(changed)) {}

  void Load(const std::vector<Learned>& all);
  std::vector<Learned> All() const;

  // The record of the address; Unknown level when nothing was learnt.
  Learned Get(std::string_view address) const;
  // Raises (or sets) the level, and the identity when the record has none.
  void Learn(std::string_view address, Confirms level, std::string_view manufacturer = {},
             std::string_view model = {});
  // A confirmation came: the miss count starts again.
  void Confirmed(std::string_view address);
  // No confirmation while the printer said it was fine. The level the printer
  // steps down to when that made kMissesBeforeStepDown in a row, else none.
  std::optional<Confirms> Missed(std::string_view address);
  // A status check got no answer. A printer never heard from is taken for
  // one that answers nothing after kMissesBeforeStepDown such checks; one
  // that answered before keeps its level (it may only be stuck).
  void Silent(std::string_view address);
  // Forgets the address: the next printer there is learnt anew.
  void Forget(std::string_view address);

 private:
  void changed();

  std::mutex notifyMu_;    // orders the calls of changed_; taken before mu_
  mutable std::mutex mu_;  // guards records_, misses_ and order_
  std::map<std::string, Learned> records_;
  std::map<std::string, int> misses_;  // not kept across runs
  std::map<std::string, int> silent_;  // not kept across runs
  std::vector<std::string> order_;     // keys, oldest learnt first
  const Changed changed_;
};

}  // namespace printer
