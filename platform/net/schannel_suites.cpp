#include "platform/net/schannel_suites.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <array>
#include <vector>

namespace platform::net::detail {
namespace {

struct AlgRow {
  ALG_ID id;
  AlgKind kind;
  std::array<int, 6> nids;  // OpenSSL NIDs the identifier stands for; NID_undef pads
};

// One table from CryptoAPI algorithm identifiers to the parts of OpenSSL's
// cipher suites; the specific AES rows come before the generic one so that
// connection info names the key size.
const AlgRow kAlgRows[] = {
    {CALG_RSA_KEYX, AlgKind::kExchange, {NID_kx_rsa}},
    {CALG_DH_EPHEM, AlgKind::kExchange, {NID_kx_dhe}},
    {CALG_ECDH_EPHEM, AlgKind::kExchange, {NID_kx_ecdhe}},
    {CALG_RSA_SIGN, AlgKind::kSignature, {NID_auth_rsa}},
    {CALG_ECDSA, AlgKind::kSignature, {NID_auth_ecdsa}},
    {CALG_3DES, AlgKind::kCipher, {NID_des_ede3_cbc}},
    {CALG_AES_128, AlgKind::kCipher, {NID_aes_128_cbc, NID_aes_128_gcm, NID_aes_128_ccm}},
    {CALG_AES_256, AlgKind::kCipher, {NID_aes_256_cbc, NID_aes_256_gcm, NID_aes_256_ccm}},
    {CALG_AES,
     AlgKind::kCipher,
     {NID_aes_128_cbc, NID_aes_128_gcm, NID_aes_128_ccm, NID_aes_256_cbc, NID_aes_256_gcm,
      NID_aes_256_ccm}},
    {CALG_MD5, AlgKind::kHash, {NID_md5}},
    {CALG_SHA1, AlgKind::kHash, {NID_sha1}},
    {CALG_SHA_256, AlgKind::kHash, {NID_sha256}},
    {CALG_SHA_384, AlgKind::kHash, {NID_sha384}},
};

const AlgRow* FindAlg(ALG_ID id) {
  for (const AlgRow& row : kAlgRows) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

int SuiteNid(const SSL_CIPHER* suite, AlgKind kind) {
  switch (kind) {
    case AlgKind::kExchange:
      return SSL_CIPHER_get_kx_nid(suite);
    case AlgKind::kSignature:
      return SSL_CIPHER_get_auth_nid(suite);
    case AlgKind::kCipher:
      return SSL_CIPHER_get_cipher_nid(suite);
    case AlgKind::kHash: {
      // AEAD suites have no MAC: their hash is the one of the handshake.
      const int mac = SSL_CIPHER_get_digest_nid(suite);
      if (mac != NID_undef) return mac;
      const EVP_MD* md = SSL_CIPHER_get_handshake_digest(suite);
      return md != nullptr ? EVP_MD_get_type(md) : NID_undef;
    }
  }
  return NID_undef;
}

}  // namespace

ALG_ID AlgOf(const SSL_CIPHER* suite, AlgKind kind) {
  const int nid = SuiteNid(suite, kind);
  for (const AlgRow& row : kAlgRows) {
    if (row.kind != kind || nid == NID_undef) continue;
    for (int n : row.nids) {
      if (n == nid) return row.id;
    }
  }
  return 0;
}

// The OpenSSL cipher list for the identifiers and strengths of a
// credential; empty when nothing is left.
std::string RestrictSuites(SSL_CTX* ctx, const SCHANNEL_CRED& cred, bool* unknown) {
  std::vector<const AlgRow*> rows;
  for (DWORD i = 0; i < cred.cSupportedAlgs; ++i) {
    const AlgRow* row = FindAlg(cred.palgSupportedAlgs[i]);
    if (row == nullptr) {
      *unknown = true;
      return {};
    }
    rows.push_back(row);
  }
  std::string list;
  STACK_OF(SSL_CIPHER)* suites = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(suites); ++i) {
    const SSL_CIPHER* suite = sk_SSL_CIPHER_value(suites, i);
    if (SSL_CIPHER_get_kx_nid(suite) == NID_kx_any) continue;  // TLS 1.3 suites
    const int bits = SSL_CIPHER_get_bits(suite, nullptr);
    if (cred.dwMinimumCipherStrength != 0 && bits < static_cast<int>(cred.dwMinimumCipherStrength))
      continue;
    if (cred.dwMaximumCipherStrength != 0 && bits > static_cast<int>(cred.dwMaximumCipherStrength))
      continue;
    bool fits = true;
    for (AlgKind kind :
         {AlgKind::kExchange, AlgKind::kSignature, AlgKind::kCipher, AlgKind::kHash}) {
      bool named = false, matched = false;
      const int nid = SuiteNid(suite, kind);
      for (const AlgRow* row : rows) {
        if (row->kind != kind) continue;
        named = true;
        for (int n : row->nids) matched = matched || (n != NID_undef && n == nid);
      }
      fits = fits && (!named || matched);
    }
    if (!fits || AlgOf(suite, AlgKind::kExchange) == 0 || AlgOf(suite, AlgKind::kSignature) == 0)
      continue;  // anonymous, PSK and SRP suites have no identifier and no place here
    if (!list.empty()) list += ':';
    list += SSL_CIPHER_get_name(suite);
  }
  return list;
}

DWORD HashBits(const SSL_CIPHER* suite) {
  const EVP_MD* md = EVP_get_digestbynid(SuiteNid(suite, AlgKind::kHash));
  return md != nullptr ? static_cast<DWORD>(EVP_MD_get_size(md) * 8) : 0;
}

}  // namespace platform::net::detail
