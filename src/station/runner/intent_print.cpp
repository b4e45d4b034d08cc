/*
 * Wraps the real printer for one job so that the intent mark is saved between connecting and the
 * first byte. PrintWithIntent picks the plain or bannered bytes, hands the wrapper to the given
 * print function and then settles the mark by what was written. The wrapper changes only the
 * mayStart callback and passes everything else through.
 */
#include "src/station/runner/intent_print.h"

#include "src/printer/banner.h"

namespace station {

namespace {

// The printer of one job's print: saves the intent mark at the question
// asked just before sending.
class intentPrinter final : public printer::Printer {
 public:
  intentPrinter(printer::Printer& inner, Store& store, const ClaimJob& job, int64_t atMs,
                const core::LogFunc& logf)
      : inner_(inner), store_(store), job_(job), atMs_(atMs), logf_(logf) {}

  printer::Attempt Print(const core::Context& ctx, const printer::Profile& profile, std::string_view bytes,
                         bool precheck, const printer::MayStart& mayStart,
                         const printer::PrintExtras& extras = {}) override {
    // The question count restarts with each Print call while saved_ lasts as long as the wrapper,
    // so a retry of a busy printer does not save the mark a second time.
    int asked = 0;
    printer::MayStart marking = [&]() {
      // The caller's own answer comes first, so a job that may no longer start leaves no new mark.
      if (mayStart && !mayStart()) return false;
      if (++asked < 2 || saved_) return true;  // the first question comes before connecting
      if (core::Error err = store_.MarkIntent(job_.JobID, job_.Attempt, atMs_)) {
        core::Logf(logf_, "job {} #{} not sent: its intent mark was not saved: {}", job_.JobID, job_.Attempt,
                   err.Text());
        return false;
      }
      saved_ = true;
      return true;
    };
    return inner_.Print(ctx, profile, bytes, precheck, marking, extras);
  }
  printer::Status Status(const core::Context& ctx, const printer::Profile& profile, bool askStatus) override {
    return inner_.Status(ctx, profile, askStatus);
  }
  printer::Learned LearnedAt(std::string_view address) const override { return inner_.LearnedAt(address); }
  void Relearn(std::string_view address) override { inner_.Relearn(address); }

  bool Saved() const { return saved_; }

 private:
  printer::Printer& inner_;
  Store& store_;
  const ClaimJob& job_;
  const int64_t atMs_;
  const core::LogFunc& logf_;
  bool saved_ = false;  // this print saved (or found) the mark
};

}  // namespace

printer::Attempt PrintWithIntent(Store& store, printer::Printer& printer, const ClaimJob& job,
                                 std::string_view ticket, int64_t atMs, const core::LogFunc& logf,
                                 const PrintCall& print) {
  // Read before printing, because the print saves a mark of its own and the job would then look
  // uncertain on its first send.
  const bool uncertain = store.Uncertain(job.JobID);
  std::string marked;
  std::string_view bytes = ticket;
  if (uncertain) {
    core::Logf(logf, "job {} #{} may already be on paper; printing it marked as a possible duplicate",
               job.JobID, job.Attempt);
    // bytes is only a view, so marked is declared outside this block to keep the bannered text
    // alive through the print call.
    marked = printer::WithBanner(printer::DuplicateBanner(), ticket);
    bytes = marked;
  }
  intentPrinter p(printer, store, job, atMs, logf);
  printer::Attempt a = print(p, bytes);
  if (!a.Written) {
    // Nothing went out: the mark of this attempt says nothing, unless an
    // earlier send of the job left it.
    if (p.Saved() && !uncertain) store.ClearIntent(job.JobID, job.Attempt);
  } else if (!a.Result.OK()) {
    // The mark is left in place here; it is what makes the next print of this job uncertain.
    core::Logf(
        logf, "job {} #{} broke off after some of its bytes went out; if it prints again it comes out marked",
        job.JobID, job.Attempt);
  }
  return a;
}

}  // namespace station
