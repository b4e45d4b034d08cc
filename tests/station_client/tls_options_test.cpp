// What every transfer asks the TLS backend for beyond verification. No
// test here can make a revocation point unreachable for Schannel (Wine's
// checks no revocation), so this reads back the option the client sets.
#include <curl/curl.h>

#include <gtest/gtest.h>

#include "src/http/client.h"

namespace {

TEST(TLSOptions, RevocationIsCheckedWhereItCanBe) {
#ifdef _WIN32
  // Behind a firewall that drops the revocation servers a strict check
  // fails every connection; best effort still refuses a revoked certificate.
  EXPECT_EQ(http::TLSOptions(), CURLSSLOPT_REVOKE_BEST_EFFORT);
#else
  // OpenSSL's backend checks no revocation: nothing to relax.
  EXPECT_EQ(http::TLSOptions(), 0);
#endif
}

}  // namespace
