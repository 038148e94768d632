/*
 * Fetches a Tang server's advertisement over HTTP and accepts it only when the keys it lists have
 * signed it. fetch_tang_adv tidies the URL, downloads the body and gives the text to
 * check_tang_advertisement, which tests the outer JSON shape before verify_advertisement looks at
 * signatures and keys; the order matters, because the second step relies on the payload being a
 * string. Each key meant for verifying is rebuilt as an OpenSSL key and tried against the
 * collected signatures. No state is shared beyond constants, and the low-level helpers report bad
 * input as an empty or false result.
 */
#include "vexmora/flasher-ops/fleet/tang.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "vexmora/base/base64.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/net/http.hpp"
#include "vexmora/records/json_reader.hpp"

namespace vexmora {

namespace {

// Also the answer when the payload does not decode, is not a key set or has no key for verifying.
constexpr std::string_view kBadSignatureText =
    "Tang advertisement signature is not valid — the server's keys cannot be trusted";
constexpr std::string_view kNoExchangeKeyText =
    "Tang advertisement has no key for key exchange (deriveKey)";

// Rewrites the URL alphabet to the standard one and puts the padding back: "-_8" reaches
// base64_decode as "+/8=", the bytes FB FF. Characters of the standard alphabet and '=' are
// refused here, since after the rewriting they would pass unnoticed.
std::optional<std::string> base64url_decode(std::string_view text) {
  std::string b64(text);
  for (char& c : b64) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/' || c == '=')
      return std::nullopt;
  }
  while (b64.size() % 4 != 0) b64.push_back('=');
  return base64_decode(b64);
}

// Null covers a non-object, a missing member and one that is not a string. The pointer leads into
// the object itself, so it must not outlive it.
const std::string* string_member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// A key without a "key_ops" array supports no operation here, so it counts neither for verifying
// nor for the exchange.
bool has_key_op(const json::Value& key, std::string_view op) {
  auto it = key.find("key_ops");
  if (it == key.end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(), [&](const json::Value& v) {
    return v.is_string() && v.get_ref<const std::string&>() == op;
  });
}

struct Curve {
  const char* jwk_name;  // "crv"
  const char* group;     // OpenSSL's name
  const char* alg;       // the JWS algorithm that signs with it
  const EVP_MD* (*digest)();
  std::size_t size;  // bytes of a coordinate, and of r and of s
};

// A coordinate takes the field size rounded up to whole bytes: 521 bits need 66, so a P-521
// signature is 132 bytes long. The 512 in ES512 is the digest's size, not the curve's.
constexpr Curve kCurves[] = {
    {"P-256", "P-256", "ES256", EVP_sha256, 32},
    {"P-384", "P-384", "ES384", EVP_sha384, 48},
    {"P-521", "P-521", "ES512", EVP_sha512, 66},
};

// Null for another key type or curve; verifies then returns false, so such a key marked for
// verifying makes the whole advertisement fail.
const Curve* curve_of(const json::Value& key) {
  const std::string* kty = string_member(key, "kty");
  const std::string* crv = string_member(key, "crv");
  if (!kty || *kty != "EC" || !crv) return nullptr;
  for (const Curve& c : kCurves)
    if (*crv == c.jwk_name) return &c;
  return nullptr;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey ec_public_key(const Curve& curve, const json::Value& jwk) {
  const std::string* x64 = string_member(jwk, "x");
  const std::string* y64 = string_member(jwk, "y");
  if (!x64 || !y64) return nullptr;
  auto x = base64url_decode(*x64);
  auto y = base64url_decode(*y64);
  // Coordinates must have their full width, leading zeros included, because the point below is
  // split by position alone.
  if (!x || !y || x->size() != curve.size || y->size() != curve.size) return nullptr;
  // The uncompressed point form: a 04 byte, then x and y, 65 bytes in all for P-256.
  std::string point = "\x04" + *x + *y;

  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  if (!build) return nullptr;
  OSSL_PARAM* params = nullptr;
  if (OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, curve.group, 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) == 1) {
    // The builder holds only pointers to the group name and the point until this call copies them,
    // so point has to live at least this long.
    params = OSSL_PARAM_BLD_to_param(build);
  }
  OSSL_PARAM_BLD_free(build);
  if (!params) return nullptr;
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  if (ctx && EVP_PKEY_fromdata_init(ctx) == 1)
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  // Still null when the context or the import failed, which the caller sees as an empty Pkey.
  return Pkey(key);
}

// JWS carries ECDSA signatures as r || s; OpenSSL verifies the DER form.
std::optional<std::string> ecdsa_der(std::string_view raw, std::size_t size) {
  // Both halves have a fixed width: for P-256 the 64 bytes are r in the first 32 and s in the last
  // 32.
  if (raw.size() != 2 * size) return std::nullopt;
  auto bytes = reinterpret_cast<const unsigned char*>(raw.data());
  BIGNUM* r = BN_bin2bn(bytes, static_cast<int>(size), nullptr);
  BIGNUM* s = BN_bin2bn(bytes + size, static_cast<int>(size), nullptr);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // On success sig owns r and s, and freeing it frees them too. On failure they are still ours,
  // and the free functions accept null.
  if (!r || !s || !sig || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return std::nullopt;
  }
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer, hence the OPENSSL_free once it is
  // copied.
  unsigned char* der = nullptr;
  int length = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (length <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

struct Signature {
  // Kept as received, since the signature covers the encoded text and not the decoded header.
  std::string protected_b64;
  std::string signature_b64;
};

bool verifies(const json::Value& jwk, const Signature& sig, std::string_view payload_b64) {
  const Curve* curve = curve_of(jwk);
  if (!curve) return false;
  auto header_text = base64url_decode(sig.protected_b64);
  if (!header_text) return false;
  auto header = json::parse(*header_text);
  const std::string* alg = header ? string_member(*header, "alg") : nullptr;
  // The key's curve fixes the algorithm and the header must agree: ES256 with a P-384 key is
  // refused.
  if (!alg || *alg != curve->alg) return false;
  auto raw = base64url_decode(sig.signature_b64);
  if (!raw) return false;
  auto der = ecdsa_der(*raw, curve->size);
  Pkey key = ec_public_key(*curve, jwk);
  if (!der || !key) return false;
  const std::string input = sig.protected_b64 + "." + std::string(payload_b64);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // EVP_DigestVerify gives 0 for a mismatch and may give a negative value for other errors, so
  // only exactly 1 counts.
  bool ok =
      ctx && EVP_DigestVerifyInit(ctx, nullptr, curve->digest(), nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(der->data()), der->size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// As the device's clevis will judge it at first boot: the payload is a key set, every key in it
// meant for verifying has signed the advertisement, and one key is there for the key exchange.
Status verify_advertisement(const json::Value& adv) {
  // Takes signatures from the "signatures" array and from a single top-level "signature" alike; an
  // array entry lacking either part is passed over.
  std::vector<Signature> signatures;
  if (auto it = adv.find("signatures"); it != adv.end() && it->is_array()) {
    for (const json::Value& entry : *it) {
      const std::string* prot = string_member(entry, "protected");
      const std::string* sig = string_member(entry, "signature");
      if (prot && sig) signatures.push_back({*prot, *sig});
    }
  }
  if (const std::string* sig = string_member(adv, "signature")) {
    const std::string* prot = string_member(adv, "protected");
    signatures.push_back({prot ? *prot : std::string(), *sig});
  }
  // Dereferenced without a test: check_tang_advertisement has already made sure that the payload
  // is a string.
  const std::string& payload_b64 = *string_member(adv, "payload");
  auto payload_text = base64url_decode(payload_b64);
  if (!payload_text) return fail(std::string(kBadSignatureText));
  auto payload = json::parse(*payload_text);
  if (!payload || !payload->is_object()) return fail(std::string(kBadSignatureText));
  auto keys = payload->find("keys");
  if (keys == payload->end() || !keys->is_array()) return fail(std::string(kBadSignatureText));

  bool any_verify_key = false;
  bool any_exchange_key = false;
  for (const json::Value& key : *keys) {
    if (!key.is_object()) continue;
    if (has_key_op(key, "deriveKey")) any_exchange_key = true;
    if (!has_key_op(key, "verify")) continue;
    any_verify_key = true;
    // One matching signature is enough for a key, but each verifying key needs its own: two such
    // keys and one signature fail.
    bool signed_by_it = std::any_of(signatures.begin(), signatures.end(), [&](const Signature& s) {
      return verifies(key, s, payload_b64);
    });
    if (!signed_by_it) return fail(std::string(kBadSignatureText));
  }
  // Without this, a set with no verifying key would get through the loop with no signature
  // checked.
  if (!any_verify_key) return fail(std::string(kBadSignatureText));
  if (!any_exchange_key) return fail(std::string(kNoExchangeKeyText));
  return {};
}

}  // namespace

Status check_tang_advertisement(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail("Tang advertisement is not JSON");
  const json::Value& adv = *value;
  auto is = [&](const char* key, auto test) {
    auto it = adv.find(key);
    return it != adv.end() && test(*it);
  };
  // The object test comes first, so the member lookups run only on an object. An empty
  // "signatures" array does not count, though a "signature" string beside it still does.
  bool ok = adv.is_object() && is("payload", [](const json::Value& v) { return v.is_string(); }) &&
            (is("signature", [](const json::Value& v) { return v.is_string(); }) ||
             is("signatures", [](const json::Value& v) { return v.is_array() && !v.empty(); }));
  if (!ok) return fail("response is not a Tang advertisement (no payload/signatures)");
  return verify_advertisement(adv);
}

Result<std::string> fetch_tang_adv(std::string_view url, std::chrono::milliseconds timeout) {
  std::string_view base = trim_unicode_whitespace(url);
  while (base.ends_with('/')) base.remove_suffix(1);
  // The comparison is case-sensitive, so a scheme in capitals is refused.
  if (!base.starts_with("http://") && !base.starts_with("https://")) {
    return fail("Tang URL must start with http:// or https://");
  }
  // With trailing slashes gone, a URL ending in "//" still gets a single slash before "adv".
  const std::string address = std::string(base) + "/adv";

  // Its own client: the whole exchange within the time limit, whatever the gaps. An
  // advertisement is a signed set of a few keys.
  http::Client client(
      {.read_timeout = std::nullopt, .total_timeout = timeout, .max_body = 64 * 1024});
  auto answer = http::read_success_body(client, {.url = address});
  if (!answer.status) {
    std::string cause = answer.result ? "no answer" : answer.result.error().message;
    return fail(fmt::format("could not reach Tang at {}: {}", address, cause));
  }
  // Judged before the body's own result, so an error status is reported even if its body could not
  // be read.
  if (*answer.status < 200 || *answer.status > 299) {
    return fail(fmt::format("Tang returned {} for {}", http::status_text(*answer.status), address));
  }
  if (!answer.result) return fail("reading Tang advertisement: " + answer.result.error().message);

  // The text returned is the very one checked, after any invalid UTF-8 was replaced.
  std::string text = utf8_lossy(answer.body);
  if (auto checked = check_tang_advertisement(text); !checked) return fail(checked.error());
  return text;
}

}  // namespace vexmora
