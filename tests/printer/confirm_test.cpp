/*
 * Drives a ConfirmBook through what a printer does over time: it is learnt, confirms, misses
 * replies, stays silent or is forgotten. Levels run from Unknown through None, Realtime and
 * Processed to Printed; learning raises a printer, and repeated misses lower it one step at a
 * time. Tests with a callback also see the whole list the book hands out on a change. The last
 * tests cover the JSON form of that list and the texts shown for levels and identities.
 */
#include "src/printer/confirm.h"

#include <gtest/gtest.h>

namespace {

using printer::ConfirmBook;
using printer::Confirms;
using printer::Learned;

TEST(ConfirmBook, LearnsUpwardsAndKeepsTheFirstIdentity) {
  // Declared before the book, so these outlive the callback that holds references to them.
  int told = 0;
  std::vector<Learned> last;
  ConfirmBook book([&](const std::vector<Learned>& all) {
    ++told;
    last = all;
  });
  EXPECT_EQ(book.Get("192.168.1.20").Level, Confirms::Unknown);

  book.Learn("192.168.1.20", Confirms::Processed, "EPSON", "TM-T20III");
  // Another spelling of the same address is the same printer; a lower level
  // learnt later does not lower it, and the identity stays the first one.
  book.Learn("192.168.001.020:9100", Confirms::Realtime, "HP", "LaserJet");
  // Still one call: the second Learn changed nothing, so nothing was reported.
  EXPECT_EQ(told, 1);
  const Learned l = book.Get("192.168.1.20:9100");
  EXPECT_EQ(l.Level, Confirms::Processed);
  EXPECT_EQ(l.Model, "TM-T20III");
  ASSERT_EQ(last.size(), 1u);
  // The port is filled in although Learn was given the bare address; that is how both spellings
  // meet in one entry.
  EXPECT_EQ(last[0].Address, "192.168.1.20:9100");

  book.Forget("192.168.1.20");
  EXPECT_EQ(book.Get("192.168.1.20").Level, Confirms::Unknown);
  // Forgetting is reported too, here with an empty list.
  EXPECT_TRUE(last.empty());
}

TEST(ConfirmBook, StepsDownAfterThreeMissesInARow) {
  ConfirmBook book;
  book.Learn("10.0.0.5", Confirms::Printed);
  EXPECT_EQ(book.Missed("10.0.0.5"), std::nullopt);
  EXPECT_EQ(book.Missed("10.0.0.5"), std::nullopt);
  book.Confirmed("10.0.0.5");  // a confirmation starts the count again
  EXPECT_EQ(book.Missed("10.0.0.5"), std::nullopt);
  EXPECT_EQ(book.Missed("10.0.0.5"), std::nullopt);
  EXPECT_EQ(book.Missed("10.0.0.5"), Confirms::Processed);
  EXPECT_EQ(book.Get("10.0.0.5").Level, Confirms::Processed);
  // The step down also restarted the count, so Processed again takes two misses without effect and
  // a third that lowers it.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(book.Missed("10.0.0.5"), std::nullopt);
  EXPECT_EQ(book.Missed("10.0.0.5"), Confirms::Realtime);
  // Real-time printers have no reply in order to miss: they stay.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(book.Missed("10.0.0.5"), std::nullopt);
  EXPECT_EQ(book.Get("10.0.0.5").Level, Confirms::Realtime);
}

// Three silences turn Unknown into None. Once a level is known, even five in a row, more than that
// limit, leave it alone.
TEST(ConfirmBook, SilenceMakesANewPrinterNoneButNeverLowersAKnownOne) {
  ConfirmBook book;
  book.Silent("10.0.0.7");
  book.Silent("10.0.0.7");
  EXPECT_EQ(book.Get("10.0.0.7").Level, Confirms::Unknown);
  book.Silent("10.0.0.7");
  EXPECT_EQ(book.Get("10.0.0.7").Level, Confirms::None);
  // A printer that answers after all is raised.
  book.Learn("10.0.0.7", Confirms::Realtime);
  for (int i = 0; i < 5; ++i) book.Silent("10.0.0.7");
  EXPECT_EQ(book.Get("10.0.0.7").Level, Confirms::Realtime);
}

TEST(ConfirmBook, KeepsTheNewestPrinters) {
  ConfirmBook book;
  // Three printers more than the book holds, so the oldest entries must go. The last part of the
  // address is i + 1, which stays valid only while kLearnedKept + 3 is at most 255.
  for (size_t i = 0; i < printer::kLearnedKept + 3; ++i) {
    book.Learn("10.0.1." + std::to_string(i + 1), Confirms::Realtime);
  }
  EXPECT_EQ(book.All().size(), printer::kLearnedKept);
  EXPECT_EQ(book.Get("10.0.1.1").Level, Confirms::Unknown);
  EXPECT_EQ(book.Get("10.0.1." + std::to_string(printer::kLearnedKept + 3)).Level, Confirms::Realtime);
}

TEST(ConfirmBook, TheStateDocumentFormRoundTripsAndSkipsWhatItCannotUse) {
  const std::vector<Learned> all = {
      {"192.168.1.20:9100", Confirms::Printed, "EPSON", "TM-T20III"},
      {"192.168.1.21:9100", Confirms::None, "", ""},
  };
  const std::string text = core::Compact(printer::LearnedToJson(all));
  // Empty manufacturer and model are left out of the text, yet come back as empty strings, so the
  // lists still compare equal.
  EXPECT_EQ(
      text,
      R"([{"address":"192.168.1.20:9100","confirms":"printed","manufacturer":"EPSON","model":"TM-T20III"},)"
      R"({"address":"192.168.1.21:9100","confirms":"none"}])");
  auto v = core::Parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(printer::LearnedFromValue(*v), all);

  // Only the third entry survives, with blanks trimmed, its port added and the extra key ignored.
  // A host name, an unknown level and items that are not objects are skipped without losing the
  // rest.
  auto odd = core::Parse(R"([{"address":"printer.local","confirms":"printed"},)"
                         R"({"address":"10.0.0.9","confirms":"sometimes"},)"
                         R"({"address":" 10.0.0.9 ","confirms":" realtime ","extra":1}, 7, "x"])");
  ASSERT_TRUE(odd);
  const std::vector<Learned> kept = printer::LearnedFromValue(*odd);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Address, "10.0.0.9:9100");
  EXPECT_EQ(kept[0].Level, Confirms::Realtime);
  EXPECT_TRUE(printer::LearnedFromValue(core::Value()).empty());
}

TEST(ConfirmBook, NamesAndTexts) {
  for (Confirms c : {Confirms::None, Confirms::Realtime, Confirms::Processed, Confirms::Printed}) {
    EXPECT_EQ(printer::ParseConfirms(printer::ConfirmName(c)), c);
    EXPECT_FALSE(printer::ConfirmText(c).empty());
  }
  EXPECT_EQ(printer::ConfirmText(Confirms::Printed), "Confirma cada ticket impreso");
  EXPECT_EQ(printer::ConfirmText(Confirms::None), "No puede confirmar la impresión");
  // Unknown is what an empty name parses to, which is why the loop above leaves it out.
  EXPECT_EQ(printer::ParseConfirms(""), Confirms::Unknown);
  EXPECT_EQ(printer::IdentityText("EPSON", "TM-T20III"), "EPSON TM-T20III");
  // The manufacturer is not repeated when the model already begins with it.
  EXPECT_EQ(printer::IdentityText("HP", "HP LaserJet M404"), "HP LaserJet M404");
  EXPECT_EQ(printer::IdentityText("", "TM-T88V"), "TM-T88V");
  EXPECT_EQ(printer::IdentityText(" Star ", ""), "Star");
}

}  // namespace
