// The primitives through libgcrypt (shipped as a DLL beside the program)
// and random bytes from the system's generator.
#include <windows.h>
#include <bcrypt.h>
#include <gcrypt.h>

#include <algorithm>
#include <mutex>

#include "src/crypto/crypto.h"

namespace crypto {

namespace {

// libgcrypt wants the version check before any other call and the finished mark last, once per
// process. Each function here that may be the first to use the library calls init; Update and
// Final rely on the constructor having done so.
void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(GCRYPT_VERSION);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

struct SexpFree {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpFree>;

// Each %b in format takes two arguments, an int length and then a pointer, which is why the
// callers cast sizes to int. A failed build gives null, which callers test before use.
Sexp build(const char* format, auto... args) {
  gcry_sexp_t s = nullptr;
  if (gcry_sexp_build(&s, nullptr, format, args...) != 0) return nullptr;
  return Sexp(s);
}

Sexp messageSexp(std::string_view message) {
  // The message itself is passed, not a digest of it: EdDSA runs SHA-512 over it as part of
  // signing. Signing and verifying share this expression so that they agree on the form.
  return build("(data(flags eddsa)(hash-algo sha512)(value %b))", static_cast<int>(message.size()),
               message.data());
}

// The bytes of token name's value in s (r or s of a signature).
bool tokenBytes(gcry_sexp_t s, const char* name, uint8_t* out, size_t want) {
  Sexp tok(gcry_sexp_find_token(s, name, 0));
  if (!tok) return false;
  size_t len = 0;
  // Element 0 of the list is the name and element 1 the value. data points into tok, so it is
  // copied before tok is released on return.
  const char* data = gcry_sexp_nth_data(tok.get(), 1, &len);
  // Another length is refused, so out is either filled completely or left untouched.
  if (!data || len != want) return false;
  std::copy_n(data, want, out);
  return true;
}

}  // namespace

struct Sha256::State {
  gcry_md_hd_t md = nullptr;
};

Sha256::Sha256() : s_(std::make_unique<State>()) {
  // Must come before gcry_md_open, which may be the first use of the library in the process.
  init();
  if (gcry_md_open(&s_->md, GCRY_MD_SHA256, 0) != 0) throw std::bad_alloc();
}
Sha256::~Sha256() { gcry_md_close(s_->md); }

void Sha256::Update(std::string_view data) { gcry_md_write(s_->md, data.data(), data.size()); }

Digest Sha256::Final() {
  Digest d{};
  // gcry_md_read finishes the digest and returns a buffer owned by the handle, so the bytes are
  // copied out while the handle is open.
  std::copy_n(gcry_md_read(s_->md, GCRY_MD_SHA256), d.size(), d.begin());
  return d;
}

Digest Sha256Of(std::string_view data) {
  init();
  Digest d{};
  gcry_md_hash_buffer(GCRY_MD_SHA256, d.data(), data.data(), data.size());
  return d;
}

bool Ed25519Verify(const PublicKey& key, std::string_view message, std::string_view signature) {
  init();
  // The expression below reads bytes 0 to 31 as r and 32 to 63 as s through bare pointers, so the
  // length has to be settled first.
  if (signature.size() != 64) return false;
  Sexp pub = build("(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))", static_cast<int>(key.size()), key.data());
  Sexp sig = build("(sig-val(eddsa(r %b)(s %b)))", 32, signature.data(), 32, signature.data() + 32);
  Sexp data = messageSexp(message);
  if (!pub || !sig || !data) return false;
  return gcry_pk_verify(sig.get(), data.get(), pub.get()) == 0;
}

core::Result<Ed25519Key> Ed25519FromSeed(std::span<const uint8_t, 32> seed) {
  init();
  Sexp priv = build("(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))", 32, seed.data());
  gcry_ctx_t ctx = nullptr;
  if (!priv || gcry_mpi_ec_new(&ctx, priv.get(), nullptr) != 0)
    return core::Fail(core::New("ed25519: bad private key"));
  // Asks for the public point in its EdDSA encoding, computed from the secret d. The last argument
  // requests a copy, so q remains usable after ctx is released.
  gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1);
  gcry_ctx_release(ctx);
  unsigned int bits = 0;
  const auto* p = q ? static_cast<const uint8_t*>(gcry_mpi_get_opaque(q, &bits)) : nullptr;
  // The length comes in bits and is rounded up to bytes: 256 bits make 32, and 264 bits make 33,
  // the prefixed form handled next.
  size_t len = (bits + 7) / 8;
  // The point may come with the 0x40 prefix of the compressed form.
  if (p && len == 33 && p[0] == 0x40) ++p, --len;
  Ed25519Key k;
  bool ok = p && len == k.Public.size();
  // p points into q, so the key is copied before q is released; q is released on the failure path
  // too.
  if (ok) std::copy_n(p, len, k.Public.begin());
  gcry_mpi_release(q);
  if (!ok) return core::Fail(core::New("ed25519: no public key"));
  std::copy(seed.begin(), seed.end(), k.Seed.begin());
  return k;
}

core::Result<std::string> Ed25519Sign(const Ed25519Key& key, std::string_view message) {
  init();
  Sexp priv = build("(private-key(ecc(curve Ed25519)(flags eddsa)(q %b)(d %b)))", 32, key.Public.data(), 32,
                    key.Seed.data());
  Sexp data = messageSexp(message);
  gcry_sexp_t raw = nullptr;
  if (!priv || !data || gcry_pk_sign(&raw, data.get(), priv.get()) != 0)
    return core::Fail(core::New("ed25519: signing failed"));
  // Takes ownership of raw, so the signature expression is freed on each return below.
  Sexp sig(raw);
  std::string out(64, '\0');
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  // r fills the first 32 bytes and s the last 32, the same layout Ed25519Verify splits apart.
  if (!tokenBytes(sig.get(), "r", o, 32) || !tokenBytes(sig.get(), "s", o + 32, 32))
    return core::Fail(core::New("ed25519: malformed signature"));
  return out;
}

core::Error RandomBytes(std::span<uint8_t> out) {
  // With this flag the algorithm handle must be null and Windows picks its own generator.
  // libgcrypt is not involved, so init is not needed.
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    return core::New("random: no secure source");
  return {};
}

}  // namespace crypto
