#include "src/printer/confirm.h"

#include <algorithm>

#include "src/core/text.h"
#include "src/printer/records.h"

namespace printer {

std::string_view ConfirmName(Confirms c) {
  switch (c) {
    case Confirms::None:
      return "none";
    case Confirms::Realtime:
      return "realtime";
    case Confirms::Processed:
      return "processed";
    case Confirms::Printed:
      return "printed";
    case Confirms::Unknown:
      break;
  }
  return {};
}

Confirms ParseConfirms(std::string_view name) {
  for (Confirms c : {Confirms::None, Confirms::Realtime, Confirms::Processed, Confirms::Printed}) {
    if (name == ConfirmName(c)) return c;
  }
  return Confirms::Unknown;
}

std::string ConfirmText(Confirms c) {
  switch (c) {
    case Confirms::Printed:
      return "Confirma cada ticket impreso";
    case Confirms::Processed:
      return "Confirma cada ticket recibido";
    case Confirms::Realtime:
      return "Avisa si falta papel, pero no puede confirmar cada ticket";
    case Confirms::None:
      return "No puede confirmar la impresión";
    case Confirms::Unknown:
      break;
  }
  return "Todavía no sabemos si puede confirmar la impresión";
}

std::string IdentityText(std::string_view manufacturer, std::string_view model) {
  const std::string_view mf = core::TrimSpace(manufacturer), md = core::TrimSpace(model);
  if (mf.empty()) return std::string(md);
  // Models often repeat the maker ("EPSON TM-T20III"): say it once.
  if (md.empty() || md.starts_with(mf)) return std::string(md.empty() ? mf : md);
  return std::string(mf) + " " + std::string(md);
}

core::OrderedJson LearnedToJson(const std::vector<Learned>& all) {
  core::OrderedJson arr = core::OrderedJson::array();
  for (const Learned& l : all) {
    core::OrderedJson e = core::OrderedJson::object();
    e["address"] = l.Address;
    e["confirms"] = std::string(ConfirmName(l.Level));
    if (!l.Manufacturer.empty()) e["manufacturer"] = l.Manufacturer;
    if (!l.Model.empty()) e["model"] = l.Model;
    arr.push_back(std::move(e));
  }
  return arr;
}

std::vector<Learned> LearnedFromValue(const core::Value& v) {
  std::vector<Learned> out;
  if (!v.is_array()) return out;
  for (const core::Value& e : v) {
    if (!e.is_object()) continue;
    Learned l;
    l.Address = NormalizeAddress(core::String(e, "address"));
    l.Level = ParseConfirms(core::TrimSpace(core::String(e, "confirms")));
    if (l.Address.empty() || l.Level == Confirms::Unknown) continue;
    l.Manufacturer = std::string(core::TrimSpace(core::String(e, "manufacturer")));
    l.Model = std::string(core::TrimSpace(core::String(e, "model")));
    out.push_back(std::move(l));
    if (out.size() == kLearnedKept) break;
  }
  return out;
}

void ConfirmBook::Load(const std::vector<Learned>& all) {
  std::lock_guard hold(mu_);
  records_.clear();
  misses_.clear();
  silent_.clear();
  order_.clear();
  for (const Learned& l : all) {
    const std::string key = AddressKey(l.Address);
    if (records_.contains(key)) continue;
    records_[key] = l;
    records_[key].Address = key;
    order_.push_back(key);
  }
}

std::vector<Learned> ConfirmBook::All() const {
  std::lock_guard hold(mu_);
  std::vector<Learned> out;
  for (const std::string& k : order_) out.push_back(records_.at(k));
  return out;
}

Learned ConfirmBook::Get(std::string_view address) const {
  const std::string key = AddressKey(address);
  std::lock_guard hold(mu_);
  if (auto it = records_.find(key); it != records_.end()) return it->second;
  return Learned{.Address = key};
}

void ConfirmBook::Learn(std::string_view address, Confirms level, std::string_view manufacturer,
                        std::string_view model) {
  const std::string key = AddressKey(address);
  {
    std::lock_guard hold(mu_);
    auto [it, added] = records_.try_emplace(key, Learned{.Address = key});
    Learned& l = it->second;
    const Learned before = l;
    l.Level = std::max(l.Level, level);
    if (l.Manufacturer.empty() && l.Model.empty()) {
      l.Manufacturer = std::string(core::TrimSpace(manufacturer));
      l.Model = std::string(core::TrimSpace(model));
    }
    if (!added && l == before) return;
    if (added) {
      order_.push_back(key);
      if (order_.size() > kLearnedKept) {
        records_.erase(order_.front());
        misses_.erase(order_.front());
        order_.erase(order_.begin());
      }
    }
  }
  changed();
}

void ConfirmBook::Confirmed(std::string_view address) {
  std::lock_guard hold(mu_);
  misses_.erase(AddressKey(address));
}

std::optional<Confirms> ConfirmBook::Missed(std::string_view address) {
  const std::string key = AddressKey(address);
  Confirms to;
  {
    std::lock_guard hold(mu_);
    auto it = records_.find(key);
    if (it == records_.end() || it->second.Level < Confirms::Processed) return std::nullopt;
    if (++misses_[key] < kMissesBeforeStepDown) return std::nullopt;
    misses_.erase(key);
    to = static_cast<Confirms>(static_cast<int>(it->second.Level) - 1);
    it->second.Level = to;
  }
  changed();
  return to;
}

void ConfirmBook::Silent(std::string_view address) {
  const std::string key = AddressKey(address);
  {
    std::lock_guard hold(mu_);
    if (auto it = records_.find(key); it != records_.end() && it->second.Level != Confirms::Unknown) return;
    if (++silent_[key] < kMissesBeforeStepDown) return;
    silent_.erase(key);
  }
  Learn(address, Confirms::None);
}

void ConfirmBook::Forget(std::string_view address) {
  const std::string key = AddressKey(address);
  {
    std::lock_guard hold(mu_);
    silent_.erase(key);
    if (records_.erase(key) == 0) return;
    misses_.erase(key);
    std::erase(order_, key);
  }
  changed();
}

void ConfirmBook::changed() {
  // One at a time, each with the records as they are then: the last one
  // told always holds every change.
  std::lock_guard hold(notifyMu_);
  if (changed_) changed_(All());
}

}  // namespace printer
