// The transient error marker: a failure worth retrying soon (network, an
// unexpected HTTP status, an incomplete body, a staged file that cannot be
// written). Its text is the wrapped error's text and it unwraps to it.
#pragma once

#include "src/core/error.h"

namespace update {

class Transient : public core::ErrorNode {
 public:
  explicit Transient(core::Error err) : err_(std::move(err)) {}
  std::string Text() const override { return err_.Text(); }
  core::Error Unwrap() const override { return err_; }

 private:
  core::Error err_;
};

inline core::Error transient(core::Error err) { return core::Make<Transient>(std::move(err)); }

// Whether err is, or wraps, a transient error.
inline bool isTransient(const core::Error& err) { return core::As<Transient>(err) != nullptr; }

}  // namespace update
