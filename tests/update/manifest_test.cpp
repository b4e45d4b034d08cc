// The update key, the envelope's signature and the manifest's field checks.
#include <gtest/gtest.h>

#include "src/core/base64.h"
#include "tests/update/signer.h"

namespace {

using update::Manifest;

const std::string kDigest(64, 'a');

Manifest good() {
  return {"1.2.3", "https://print.quorvel.example/downloads/QuorvelRudovovov", kDigest, 1000};
}

TEST(ParsePublicKey, ThirtyTwoBytesOfBase64) {
  testsupport::Signer s;
  auto k = update::ParsePublicKey("  " + s.PublicBase64() + "\n");
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, s.Public());

  const std::string refused[] = {
      "",
      core::Base64Encode(std::string(31, 'k')),
      core::Base64Encode(std::string(33, 'k')),
      s.PublicBase64().substr(0, 43),  // padding missing
      std::string(64, 'a'),            // hex, not base64
  };
  for (const auto& text : refused) {
    auto r = update::ParsePublicKey(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text(), "update key must be a base64 Ed25519 public key");
  }
}

TEST(Open, SignedManifestOpens) {
  testsupport::Signer s;
  auto m = update::Open(s.Sign(testsupport::ManifestJSON(good())), s.Public());
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Version, "1.2.3");
  EXPECT_EQ(m->URL, good().URL);
  EXPECT_EQ(m->SHA256, kDigest);
  EXPECT_EQ(m->Size, 1000);
}

TEST(Open, Refusals) {
  testsupport::Signer key, other;
  const std::string text = testsupport::ManifestJSON(good());
  const std::string sig = key.SignRaw(update::SignedMessage(text));
  auto withSig = [&](std::string manifest, std::string signature) {
    return update::Envelope{manifest, signature};
  };
  auto signedBy = [&](const testsupport::Signer& s, const std::string& manifest) { return s.Sign(manifest); };
  struct Case {
    const char* name;
    update::Envelope env;
    std::string want;  // the error text, or its start when it ends in "*"
  };
  std::string withNote = text;
  withNote.insert(withNote.size() - 1, ",\"notes\":\"faster printing\"");
  std::string wrongType =
      R"({"version":"1.2.3","url":"https://a.example/x","sha256":")" + kDigest + R"(","size":"1000"})";
  const Case cases[] = {
      {"signature of 63 bytes", withSig(text, core::Base64Encode(sig.substr(0, 63))),
       "manifest signature is malformed"},
      {"signature not base64", withSig(text, "!!" + core::Base64Encode(sig)),
       "manifest signature is malformed"},
      {"signature missing", withSig(text, ""), "manifest signature is malformed"},
      {"wrong key", signedBy(other, text), "manifest signature does not match the update key"},
      {"manifest changed after signing", withSig(text + " ", core::Base64Encode(sig)),
       "manifest signature does not match the update key"},
      {"signed without the context prefix", withSig(text, core::Base64Encode(key.SignRaw(text))),
       "manifest signature does not match the update key"},
      {"extra member", signedBy(key, withNote), "read manifest: unknown member \"notes\""},
      {"not JSON", signedBy(key, "version 1.2.3"), "read manifest: *"},
      {"size as text", signedBy(key, wrongType), "read manifest: member \"size\" is not a 64-bit integer"},
      {"invalid field", signedBy(key, testsupport::ManifestJSON({"1.2", good().URL, kDigest, 1})),
       "version \"1.2\" is not semver"},
  };
  for (const auto& c : cases) {
    auto m = update::Open(c.env, key.Public());
    ASSERT_FALSE(m) << c.name;
    if (c.want.back() == '*')
      EXPECT_EQ(m.error().Text().substr(0, c.want.size() - 1), c.want.substr(0, c.want.size() - 1)) << c.name;
    else
      EXPECT_EQ(m.error().Text(), c.want) << c.name;
  }
}

TEST(Open, OnlyTheFirstJSONValueIsRead) {
  testsupport::Signer s;
  auto m = update::Open(s.Sign(testsupport::ManifestJSON(good()) + "\n{\"more\":1} trailing"), s.Public());
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Version, "1.2.3");
}

TEST(ReadEnvelope, IgnoresUnknownMembersAndRefusesOtherTypes) {
  auto e = update::readEnvelope(R"({"manifest":"{}","signature":"c2ln","published":"today"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Manifest, "{}");
  EXPECT_EQ(e->Signature, "c2ln");
  EXPECT_FALSE(update::readEnvelope(R"({"manifest":{},"signature":"c2ln"})"));
  EXPECT_FALSE(update::readEnvelope(R"(["manifest"])"));
  EXPECT_FALSE(update::readEnvelope(R"({"manifest":"{}"} {})"));
}

TEST(Validate, Fields) {
  struct Case {
    const char* name;
    Manifest m;
    const char* want;  // empty: valid
  };
  auto with = [](auto change) {
    Manifest m = good();
    change(m);
    return m;
  };
  const Case cases[] = {
      {"good", good(), ""},
      {"http on 127.0.0.1 with port", with([](Manifest& m) { m.URL = "http://127.0.0.1:8080/b"; }), ""},
      {"http on localhost", with([](Manifest& m) { m.URL = "http://localhost/b"; }), ""},
      {"http on ::1", with([](Manifest& m) { m.URL = "http://[::1]:9/b"; }), ""},
      {"upper-case scheme", with([](Manifest& m) { m.URL = "HTTPS://print.example/b"; }), ""},
      {"smallest size", with([](Manifest& m) { m.Size = 1; }), ""},
      {"largest size", with([](Manifest& m) { m.Size = 67108864; }), ""},
      {"bad version", with([](Manifest& m) { m.Version = "1.02.3"; }), "version \"1.02.3\" is not semver"},
      {"version checked first", with([](Manifest& m) {
         m.Version = "x";
         m.URL = "";
       }),
       "version \"x\" is not semver"},
      {"user information", with([](Manifest& m) { m.URL = "https://user:pw@print.example/b"; }),
       "manifest url is invalid"},
      {"no host", with([](Manifest& m) { m.URL = "https:///b"; }), "manifest url is invalid"},
      {"no scheme", with([](Manifest& m) { m.URL = "print.example/b"; }), "manifest url is invalid"},
      {"relative", with([](Manifest& m) { m.URL = "/downloads/b"; }), "manifest url is invalid"},
      {"space", with([](Manifest& m) { m.URL = "https://print example/b"; }), "manifest url is invalid"},
      {"non-ASCII host", with([](Manifest& m) { m.URL = "https://pr\xc3\xafnt.example/b"; }),
       "manifest url is invalid"},
      {"angle bracket in the host", with([](Manifest& m) { m.URL = "https://pr<int.example/b"; }),
       "manifest url is invalid"},
      {"bad port", with([](Manifest& m) { m.URL = "https://print.example:x/b"; }), "manifest url is invalid"},
      {"empty", with([](Manifest& m) { m.URL = ""; }), "manifest url is invalid"},
      {"http elsewhere", with([](Manifest& m) { m.URL = "http://print.example/b"; }),
       "manifest url must use https"},
      {"http on another loopback", with([](Manifest& m) { m.URL = "http://127.0.0.2/b"; }),
       "manifest url must use https"},
      {"http on a look-alike host", with([](Manifest& m) { m.URL = "http://localhost.evil.example/b"; }),
       "manifest url must use https"},
      {"ftp", with([](Manifest& m) { m.URL = "ftp://print.example/b"; }), "manifest url must use https"},
      {"upper-case digest", with([](Manifest& m) { m.SHA256[10] = 'A'; }),
       "manifest sha256 must be 64 lower-case hex digits"},
      {"short digest", with([](Manifest& m) { m.SHA256.pop_back(); }),
       "manifest sha256 must be 64 lower-case hex digits"},
      {"not hex", with([](Manifest& m) { m.SHA256[0] = 'g'; }),
       "manifest sha256 must be 64 lower-case hex digits"},
      {"size 0", with([](Manifest& m) { m.Size = 0; }), "manifest size must be between 1 and 67108864 bytes"},
      {"size over 64 MiB", with([](Manifest& m) { m.Size = 67108865; }),
       "manifest size must be between 1 and 67108864 bytes"},
      {"negative size", with([](Manifest& m) { m.Size = -1; }),
       "manifest size must be between 1 and 67108864 bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update::Validate(c.m).Text(), c.want) << c.name;
  }
}

}  // namespace
