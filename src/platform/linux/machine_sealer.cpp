/*
 * Encrypts tokens with AES-256-GCM under a key bound to this machine, and opens them again. The
 * key is derived by HKDF from a secret file and the machine id, and loadKey reads both afresh for
 * each Seal or Open. Only Seal may create a missing secret. The result is a prefix followed by
 * base64 of the format byte, nonce, ciphertext and tag. Open tells sealed text that is lost for
 * good from a key or cipher that could not be used this time.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "build_settings.h"
#include "src/core/json.h"
#include "src/platform/folders.h"
#include "src/platform/path.h"
#include "src/platform/sealer.h"

#include "src/core/base64.h"
#include "src/core/text.h"

namespace platform {

namespace {

constexpr bool allAscii(const char* s) {
  for (; *s; ++s)
    if (static_cast<unsigned char>(*s) > 0x7e || static_cast<unsigned char>(*s) < 0x20) return false;
  return true;
}
static_assert(std::char_traits<char>::length(build::kSealEntropy) == 34, "the seal entropy must be 34 bytes");
static_assert(allAscii(build::kSealEntropy), "the seal entropy must be printable ASCII");

// These lengths fix the blob's layout: a 10-byte token takes 1 + 12 + 10 + 16 = 39 bytes before
// base64. Changing one makes existing blobs unreadable.
constexpr size_t kSecretLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr unsigned char kFormat = 1;  // first byte of every sealed blob
// Goes into the key derivation, so changing a single character gives another key and existing
// blobs no longer open.
constexpr std::string_view kInfo = "quorvel-rudovovov token seal v1";

// How reading a key input failed.
enum class Read { Ok, Missing, Broken, Failed };

Read readSmallFile(const std::string& path, std::string& out, size_t limit) {
  out.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Only an absent file is Missing. A permission error must stay Failed, because Missing lets
  // loadKey create a secret.
  if (fd < 0) return errno == ENOENT ? Read::Missing : Read::Failed;
  char buf[512];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return Read::Failed;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Tested after the append: with a limit of 32, a 32-byte file passes and a 33-byte one is
    // Broken.
    if (out.size() > limit) {
      close(fd);
      return Read::Broken;
    }
  }
  close(fd);
  return Read::Ok;
}

Read readMachineID(const std::string& path, std::string& id) {
  Read r = readSmallFile(path, id, 4096);
  if (r != Read::Ok) return r;
  // The id becomes the HKDF salt byte for byte, so a trailing newline would otherwise change the
  // key.
  id = std::string(core::TrimSpace(id));
  return id.empty() ? Read::Broken : Read::Ok;
}

Read readSecret(const std::string& path, std::string& secret) {
  Read r = readSmallFile(path, secret, kSecretLen);
  if (r == Read::Ok && secret.size() != kSecretLen) return Read::Broken;
  return r;
}

// Makes the secret once. Linking a finished temporary file into place means
// two processes racing here agree on one secret.
bool createSecret(const std::string& path) {
  std::string dir = DirOf(path);
  if (MakeDirs(dir, FolderAccess::Private)) return false;
  unsigned char secret[kSecretLen];
  if (RAND_bytes(secret, sizeof secret) != 1) return false;
  std::string tmp = path + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0600) == 0 &&
            write(fd, secret, sizeof secret) == static_cast<ssize_t>(sizeof secret) && fsync(fd) == 0;
  OPENSSL_cleanse(secret, sizeof secret);
  // close stands first so that it runs even when an earlier step failed.
  ok = close(fd) == 0 && ok;
  // link never replaces an existing name, as rename would. EEXIST means another process won the
  // race, which is as good: loadKey reads the secret back from the file afterwards.
  if (ok && link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
  unlink(tmp.c_str());
  if (ok) {
    // Syncing the file does not commit its new name; that takes a sync of the folder.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      fsync(dfd);
      close(dfd);
    }
  }
  return ok;
}

// The secret is the input key and the machine id the salt, so a secret file copied to a machine
// with another id yields a different key.
bool deriveKey(const std::string& secret, const std::string& machineID, unsigned char key[32]) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can go at once.
  EVP_KDF_free(kdf);
  if (!ctx) return false;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(machineID.data()),
                                        machineID.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kInfo.data()), kInfo.size()),
      OSSL_PARAM_construct_end()};
  bool ok = EVP_KDF_derive(ctx, key, 32, params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// The key, or how getting it failed.
Read loadKey(const MachineSealerOptions& o, bool create, unsigned char key[32]) {
  std::string machineID, secret;
  Read r = readMachineID(o.MachineIDPath, machineID);
  if (r != Read::Ok) return Read::Failed;  // no machine id: nothing can be sealed or opened now
  r = readSecret(o.KeyPath, secret);
  if (r == Read::Missing && create) {
    if (!createSecret(o.KeyPath)) return Read::Failed;
    r = readSecret(o.KeyPath, secret);
  }
  // Missing and Broken reach Open unchanged, which treats them as a permanent loss, unlike Failed.
  if (r != Read::Ok) return r;
  bool ok = deriveKey(secret, machineID, key);
  OPENSSL_cleanse(secret.data(), secret.size());
  return ok ? Read::Ok : Read::Failed;
}

}  // namespace

std::string MachineSealKeyPath() { return SystemPath("/var/lib/quorvel/seal.key"); }

std::string DefaultSealKeyPath() {
  // An elevated process does not let XDG_STATE_HOME or HOME choose the place. Below, relative
  // values are passed over and the next source is tried.
  if (IsElevated()) return MachineSealKeyPath();
  std::string base;
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && x[0] == '/') {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
    base = std::string(h) + "/.local/state";
  } else if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
    base = std::string(pw->pw_dir) + "/.local/state";
  } else {
    return MachineSealKeyPath();  // no home: the machine's secret, which needs root
  }
  return base + "/quorvel-rudovovov/seal.key";
}

MachineSealer::MachineSealer(MachineSealerOptions opts) : opts_(std::move(opts)) {
  if (opts_.Entropy.empty()) opts_.Entropy = build::kSealEntropy;
}

// An empty result means that nothing was sealed, be it an empty token, no usable key or a cipher
// failure.
std::string MachineSealer::Seal(const std::string& token) {
  if (token.empty()) return {};
  unsigned char key[32];
  if (loadKey(opts_, true, key) != Read::Ok) return {};
  std::string blob(1 + kNonceLen + token.size() + kTagLen, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  out[0] = kFormat;
  unsigned char* nonce = out + 1;
  unsigned char* ct = nonce + kNonceLen;
  int len = 0;
  CipherCtx c;
  // The order matters to GCM: key and nonce, then the entropy as associated data (null output),
  // then the token, then the tag. The entropy is authenticated but not stored, so Open must supply
  // the same bytes. Ciphertext is as long as the token, which puts the tag at ct + token.size().
  bool ok =
      c.p && RAND_bytes(nonce, kNonceLen) == 1 &&
      EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
      EVP_EncryptUpdate(c.p, nullptr, &len, reinterpret_cast<const unsigned char*>(opts_.Entropy.data()),
                        static_cast<int>(opts_.Entropy.size())) == 1 &&
      EVP_EncryptUpdate(c.p, ct, &len, reinterpret_cast<const unsigned char*>(token.data()),
                        static_cast<int>(token.size())) == 1 &&
      EVP_EncryptFinal_ex(c.p, ct + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, kTagLen, ct + token.size()) == 1;
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return {};
  return std::string(kSealedPrefix) + core::Base64Encode(blob);
}

Opened MachineSealer::Open(const std::string& sealed) {
  if (!sealed.starts_with(kSealedPrefix)) return {OpenedKind::Lost, {}};
  std::string blob;
  if (!core::Base64Decode(std::string_view(sealed).substr(kSealedPrefix.size()), blob) || blob.empty())
    return {OpenedKind::Lost, {}};
  // The shortest blob let through is 1 + 12 + 16 = 29 bytes. It holds no ciphertext and is turned
  // down as Lost at the end.
  if (blob.size() < 1 + kNonceLen + kTagLen || static_cast<unsigned char>(blob[0]) != kFormat)
    return {OpenedKind::Lost, {}};
  unsigned char key[32];
  // Nothing is created here: a new secret could not open a blob sealed under another.
  switch (loadKey(opts_, false, key)) {
    case Read::Ok:
      break;
    case Read::Missing:  // this machine never made a secret: sealed elsewhere
    case Read::Broken:   // a damaged secret opens nothing, now or later
      return {OpenedKind::Lost, {}};
    // The secret could not be read, the machine id was unusable or the derivation failed. The blob
    // itself may be intact, so it is not reported as Lost.
    case Read::Failed:
      return {OpenedKind::Unavailable, {}};
  }
  auto* in = reinterpret_cast<unsigned char*>(blob.data());
  unsigned char* nonce = in + 1;
  unsigned char* ct = nonce + kNonceLen;
  size_t ctLen = blob.size() - 1 - kNonceLen - kTagLen;
  std::string plain(ctLen, '\0');
  auto* pt = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0, fin = 0;
  CipherCtx c;
  // A failure in these steps comes before the tag is compared and says nothing about the blob,
  // hence Unavailable. The expected tag must be set before the final call, and plain is unverified
  // until that succeeds.
  if (!c.p || EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, key, nonce) != 1 ||
      EVP_DecryptUpdate(c.p, nullptr, &len, reinterpret_cast<const unsigned char*>(opts_.Entropy.data()),
                        static_cast<int>(opts_.Entropy.size())) != 1 ||
      EVP_DecryptUpdate(c.p, pt, &len, ct, static_cast<int>(ctLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, kTagLen, ct + ctLen) != 1) {
    OPENSSL_cleanse(key, sizeof key);
    return {OpenedKind::Unavailable, {}};
  }
  OPENSSL_cleanse(key, sizeof key);
  // A tag mismatch: another machine's key, another program, or damage.
  if (EVP_DecryptFinal_ex(c.p, pt + len, &fin) != 1) return {OpenedKind::Lost, {}};
  plain.resize(static_cast<size_t>(len + fin));
  // Seal refuses empty tokens, so an empty plaintext is not one of its results.
  if (plain.empty()) return {OpenedKind::Lost, {}};
  return {OpenedKind::Opened, std::move(plain)};
}

}  // namespace platform
