#include "src/printer/confirmation.h"

#include <atomic>
#include <chrono>
#include <random>

namespace printer {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kProcessIDHead[] = {0x37, 0x22};
constexpr size_t kProcessIDReply = 7;  // 37 22 d1 d2 d3 d4 00

// The characters a process ID is made of: printable, and never a valid
// real-time status byte.
std::string idAlphabet() {
  std::string a;
  for (int c = 0x21; c <= 0x7E; ++c) {
    if (!ValidStatusByte(static_cast<uint8_t>(c))) a.push_back(static_cast<char>(c));
  }
  return a;
}

// Reads the offline cause: empty code when nothing is wrong.
ErrorCode causeProblem(uint8_t cause) {
  if (cause & 0x20) return std::string(CodePaperOut);
  if (cause & 0x04) return std::string(CodeCoverOpen);
  if (cause & 0x40) return std::string(CodeOffline);
  return {};
}

}  // namespace

std::string ProcessIDRequest(std::string_view id) {
  std::string req{"\x1d\x28\x48\x06\x00\x30\x30", 7};
  req += id;
  return req;
}

std::string NewProcessID() {
  static const std::string alphabet = idAlphabet();
  // Fresh per ticket so a late reply to an earlier one is never taken for
  // this one's; a counter mixed with a random start is enough for that.
  static std::atomic<uint32_t> counter{std::random_device{}()};
  uint32_t n = counter.fetch_add(1);
  std::string id(4, ' ');
  for (char& c : id) {
    c = alphabet[n % alphabet.size()];
    n /= static_cast<uint32_t>(alphabet.size());
  }
  return id;
}

double EstimatePaperMm(std::string_view t) {
  constexpr double kLine = 25.4 / 6, kDot = 1.0 / 8;
  auto at = [&](size_t k) -> size_t { return k < t.size() ? static_cast<uint8_t>(t[k]) : 0; };
  auto word = [&](size_t k) { return at(k) | (at(k + 1) << 8); };
  double mm = 0;
  size_t i = 0;
  while (i < t.size()) {
    const size_t c = at(i), f = at(i + 1);
    if (c == '\n' || c == 0x0C) {
      mm += kLine;
      ++i;
    } else if (c == 0x1B && (f == 'd' || f == 'e')) {
      mm += static_cast<double>(at(i + 2)) * kLine;
      i += 3;
    } else if (c == 0x1B && f == 'J') {
      mm += static_cast<double>(at(i + 2)) * kDot;
      i += 3;
    } else if (c == 0x1B && f == '*') {  // bit image: m nL nH data, one line of dots
      i += 5 + word(i + 3) * (at(i + 2) <= 1 ? 1 : 3);
    } else if ((c == 0x1B || c == 0x1D) && f == '(') {  // fn pL pH data
      i += 5 + word(i + 3);
    } else if (c == 0x1D && f == 'v' && at(i + 2) == '0') {  // raster: m xL xH yL yH data
      const size_t rows = word(i + 6);
      mm += static_cast<double>(rows) * kDot;
      i += 8 + word(i + 4) * rows;
    } else if (c == 0x1D && f == '8' && at(i + 2) == 'L') {  // p1..p4 data
      i += 7 + (word(i + 3) | (word(i + 5) << 16));
    } else if (c == 0x1D && f == 'V') {
      if (at(i + 2) >= 'A') mm += static_cast<double>(at(i + 3)) * kDot;
      i += at(i + 2) >= 'A' ? 4 : 3;
    } else {
      ++i;
    }
  }
  return mm;
}

Millis ConfirmWait(size_t ticketBytes) { return Millis(5000) + Millis(2000 * ticketBytes / 1024); }

Confirmation AwaitConfirmation(Link& link, Confirms level, std::string_view id, const core::Context& ctx,
                               const ConfirmOptions& opts) {
  Confirmation out;
  std::string request;
  switch (level) {
    case Confirms::Printed:
      request = ProcessIDRequest(id);
      break;
    case Confirms::Processed:
      request = std::string(kTransmitStatusRequest);
      break;
    case Confirms::Realtime:
      request = std::string{"\x10\x04\x01", 3};
      break;
    default:
      return out;
  }
  link.DrainInput();
  if (link.Write(request)) {
    out.What = Confirmation::Kind::Broken;
    return out;
  }
  bool polls = level != Confirms::Realtime;
  bool readThrough = false;  // Realtime: the reply behind the ticket came
  auto deadline = Clock::now() + opts.Wait;
  auto nextPoll = Clock::now() + opts.PollEvery;
  bool graceTaken = false;
  std::string got;
  for (;;) {
    const auto now = Clock::now();
    if (!graceTaken && ctx.Done()) {
      graceTaken = true;
      deadline = std::min(deadline, now + opts.StopGrace);
    }
    if (now >= deadline) {
      // A printer watched through its printing time without trouble.
      if (readThrough) out.What = Confirmation::Kind::Confirmed;
      return out;
    }
    auto until = polls ? std::min(deadline, nextPoll) : deadline;
    std::string part = link.Read(64, std::chrono::duration_cast<Millis>(until - now) + Millis(1));
    if (part.empty() && link.Broken()) {
      out.What = Confirmation::Kind::Broken;
      return out;
    }
    got += part;
    // Replies of both kinds may stand in got, in any order.
    size_t i = 0;
    while (i < got.size()) {
      const auto b = static_cast<uint8_t>(got[i]);
      if (level == Confirms::Printed && b == kProcessIDHead[0]) {
        if (got.size() - i < 2) break;  // the rest comes with the next read
        if (static_cast<uint8_t>(got[i + 1]) == kProcessIDHead[1]) {
          if (got.size() - i < kProcessIDReply) break;
          if (std::string_view(got).substr(i + 2, 4) == id && got[i + 6] == '\0') {
            out.What = Confirmation::Kind::Confirmed;
            return out;
          }
          i += kProcessIDReply;  // an older ticket's ID
          continue;
        }
      }
      if (level == Confirms::Processed && IsTransmitStatus(b)) {
        out.What = Confirmation::Kind::Confirmed;
        out.PaperNearEnd = (b & 0x03) != 0;
        return out;
      }
      if (ValidStatusByte(b)) {
        if (level == Confirms::Realtime && !readThrough) {
          // The reply to the request behind the ticket: every byte is read.
          readThrough = true;
          if (opts.Watch <= Millis(0)) {
            out.What = Confirmation::Kind::Confirmed;
            return out;
          }
          polls = true;
          deadline = Clock::now() + opts.Watch;
          nextPoll = Clock::now() + opts.PollEvery;
          ++i;
          continue;
        }
        if (ErrorCode code = causeProblem(b); !code.empty()) {
          out.What = Confirmation::Kind::Problem;
          out.Code = std::move(code);
          return out;
        }
        out.SaidFine = true;
      }
      ++i;
    }
    got.erase(0, i);
    if (polls && Clock::now() >= nextPoll) {
      nextPoll = Clock::now() + opts.PollEvery;
      const char req[] = {0x10, 0x04, 0x02};
      if (link.Write(std::string_view(req, sizeof req))) {
        out.What = Confirmation::Kind::Broken;
        return out;
      }
    }
  }
}

}  // namespace printer
