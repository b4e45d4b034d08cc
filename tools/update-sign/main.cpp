// update-sign: makes the update key pair and signs update manifests.
//
//   update-sign --keygen KEYFILE
//       writes a new Ed25519 private key (PEM, mode 0600; an existing file is
//       never overwritten) and prints the public key as the build setting
//       QR_UPDATE_PUBLIC_KEY takes it (base64, one line).
//   update-sign --key KEYFILE --version V --url URL FILE
//       prints the signed envelope for FILE on standard output.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/core/base64.h"
#include "src/core/text.h"
#include "src/update/manifest.h"

namespace {

// Runs one of two jobs chosen by the command line: making an Ed25519 key file, or hashing a file
// and printing a signed JSON envelope that describes it. The PEM file that keygen writes is the
// kind of key that sign reads back. Results go to standard output and messages to standard error,
// so the output can be redirected. Each job's return value becomes the exit status: 0 for success,
// 1 for a failed job, 2 for a bad command line.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

int usage() {
  std::fprintf(stderr,
               "usage: update-sign --keygen KEYFILE\n"
               "       update-sign --key KEYFILE --version VERSION --url URL FILE\n");
  return 2;
}

int fail(const std::string& msg) {
  std::fprintf(stderr, "update-sign: %s\n", msg.c_str());
  return 1;
}

std::string publicKeyText(EVP_PKEY* k) {
  unsigned char raw[32];
  size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(k, raw, &len) != 1 || len != sizeof raw) return {};
  return core::Base64Encode(std::string_view(reinterpret_cast<const char*>(raw), len));
}

int keygen(const std::string& path) {
  Pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!k) return fail("cannot make an Ed25519 key");
  // O_EXCL makes the call fail if the path exists, and passing the mode at creation means the key
  // file never exists with wider permissions.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("create {}: {}", path, std::strerror(errno)));
  FILE* f = fdopen(fd, "w");
  // The stream owns fd only once fdopen succeeds, so fd is closed by hand here and by fclose
  // later.
  if (!f) {
    close(fd);
    unlink(path.c_str());
    return fail(fmt::format("create {}: {}", path, std::strerror(errno)));
  }
  bool ok = PEM_write_PrivateKey(f, k.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // ok stands last so that a failed PEM write doesn't skip the flush. fflush must come before
  // fsync, which can't see bytes still in the stdio buffer.
  ok = std::fflush(f) == 0 && fsync(fileno(f)) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    // Removing the partial file also lets the same path be used again, since O_EXCL would refuse
    // it.
    unlink(path.c_str());
    return fail(fmt::format("write {}", path));
  }
  std::printf("%s\n", publicKeyText(k.get()).c_str());
  return 0;
}

int sign(const std::string& keyPath, const std::string& version, const std::string& url,
         const std::string& file) {
  FILE* kf = std::fopen(keyPath.c_str(), "r");
  if (!kf) return fail(fmt::format("read key {}: {}", keyPath, std::strerror(errno)));
  Pkey k(PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr));
  std::fclose(kf);
  if (!k || EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_ED25519)
    return fail(fmt::format("{} is not an Ed25519 private key in PEM form", keyPath));

  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(fmt::format("read {}: {}", file, std::strerror(errno)));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  int64_t size = 0;
  std::vector<char> buf(1 << 16);
  // A short last read sets the fail state but still delivers bytes, so gcount decides. 100000
  // bytes arrive as 65536 and then 34464; exactly 65536 bytes need a second read, which returns 0
  // and breaks.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize n = in.gcount();
    if (n <= 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
    size += n;
  }
  if (in.bad()) return fail(fmt::format("read {}", file));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  EVP_DigestFinal_ex(md.get(), digest, &dlen);

  update::Manifest m{version, url, core::Hex(std::string_view(reinterpret_cast<const char*>(digest), dlen)),
                     size};
  if (auto err = update::Validate(m)) return fail(err.Text());
  nlohmann::ordered_json mj{{"version", m.Version}, {"url", m.URL}, {"sha256", m.SHA256}, {"size", m.Size}};
  // The text is serialized once, and this same string is both signed and embedded as a JSON
  // string, so a reader gets the signed text without having to rebuild it.
  std::string manifest = mj.dump();
  std::string msg = update::SignedMessage(manifest);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sc(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char sig[64];
  size_t siglen = sizeof sig;
  // Ed25519 does its own hashing, so no digest is named and the message goes through the one-shot
  // call.
  if (!sc || EVP_DigestSignInit(sc.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
      EVP_DigestSign(sc.get(), sig, &siglen, reinterpret_cast<const unsigned char*>(msg.data()),
                     msg.size()) != 1 ||
      siglen != sizeof sig)
    return fail("signing failed");
  nlohmann::ordered_json env{
      {"manifest", manifest},
      {"signature", core::Base64Encode(std::string_view(reinterpret_cast<const char*>(sig), siglen))}};
  std::printf("%s\n", env.dump().c_str());
  // Output is buffered, so a failed write may show only at this flush.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "--keygen") return keygen(a[1]);
  std::string key, version, url, file;
  bool haveVersion = false, haveURL = false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Advances the loop's own i past the value, which is taken even if it starts with a dash.
    auto value = [&](std::string& out) {
      if (i + 1 >= a.size()) return false;
      out = a[++i];
      return true;
    };
    if (a[i] == "--key") {
      if (!value(key)) return usage();
    } else if (a[i] == "--version") {
      if (!value(version)) return usage();
      haveVersion = true;
    } else if (a[i] == "--url") {
      if (!value(url)) return usage();
      haveURL = true;
    } else if (!a[i].empty() && a[i][0] == '-') {
      return usage();
    } else if (file.empty()) {
      file = a[i];
    } else {
      return usage();
    }
  }
  // An empty version or URL passes here if its option was given, and is left to update::Validate.
  if (key.empty() || !haveVersion || !haveURL || file.empty()) return usage();
  return sign(key, version, url, file);
}
