#include <gtest/gtest.h>

#include "src/station/runner/recent_tickets.h"

namespace station {
namespace {

ClaimJob job(std::string id, std::string code = "") {
  ClaimJob j;
  j.JobID = std::move(id);
  j.Attempt = 1;
  j.ShortCode = std::move(code);
  return j;
}

// Ten tickets at most, and at most 4 MiB of their bytes, newest first; each
// station sees only its own.
TEST(RecentTickets, BoundedNewestFirstPerStation) {
  RecentTickets r;
  const core::WallTime t0{};
  for (int i = 1; i <= 12; ++i)
    r.Add("st-1", "10.0.0.5:9100", job(std::string("j").append(std::to_string(i))), "bytes", t0);
  r.Add("st-2", "10.0.0.5:9100", job("other"), "x", t0);
  auto mine = r.List("st-1", "10.0.0.5:9100");
  ASSERT_EQ(mine.size(), 9u);  // the other station's ticket took the tenth place
  EXPECT_EQ(mine.front().JobID, "j12");
  EXPECT_EQ(mine.back().JobID, "j4");
  EXPECT_TRUE(mine.front().Bytes.empty());  // lists carry no ticket bytes
  EXPECT_EQ(r.Find(mine.front().ID, "st-1")->Bytes, "bytes");
  EXPECT_FALSE(r.Find(mine.front().ID, "st-2"));
  EXPECT_FALSE(r.Find(1, "st-1"));  // pushed out

  const std::string big(RecentTickets::kMaxBytes / 2 + 1, 'x');
  r.Add("st-1", "10.0.0.5:9100", job("big1"), big, t0);
  r.Add("st-1", "10.0.0.5:9100", job("big2"), big, t0);  // both do not fit: the older goes
  mine = r.List("st-1", "10.0.0.5:9100");
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].JobID, "big2");
  r.Add("st-1", "10.0.0.5:9100", job("huge"), std::string(RecentTickets::kMaxBytes + 1, 'x'), t0);
  EXPECT_EQ(r.List("st-1", "10.0.0.5:9100").front().JobID, "big2");  // too large to keep
}

// A ticket is listed only with the printer that printed it (the address
// compared normalised), counts its copies, and a clear forgets every one.
TEST(RecentTickets, KeepTheirPrinterAndCopies) {
  RecentTickets r;
  r.Add("st-1", "10.0.0.5", job("here"), "a", {});
  r.Add("st-1", "10.0.0.6:9100", job("there"), "b", {});
  auto here = r.List("st-1", "10.0.0.5:9100");
  ASSERT_EQ(here.size(), 1u);
  EXPECT_EQ(here[0].JobID, "here");
  EXPECT_EQ(here[0].Printer, "10.0.0.5");
  EXPECT_TRUE(r.List("st-1", "10.0.0.7:9100").empty());
  EXPECT_EQ(r.CountCopy(here[0].ID), 1);
  EXPECT_EQ(r.CountCopy(here[0].ID), 2);
  EXPECT_EQ(r.Find(here[0].ID, "st-1")->Copies, 2);
  r.Clear();
  EXPECT_TRUE(r.List("st-1", "10.0.0.5:9100").empty());
  EXPECT_FALSE(r.Find(here[0].ID, "st-1"));
  EXPECT_EQ(r.CountCopy(here[0].ID), 0);
}

}  // namespace
}  // namespace station
