/*
 * Implements the SSPI calls for Schannel on top of OpenSSL. A credential wraps an SSL_CTX, and
 * each context made from it wraps an SSL whose two memory BIOs stand in for the network: the
 * caller moves the bytes, and handshake calls exchange tokens through those BIOs until the context
 * is established. After that, EncryptMessage and DecryptMessage handle one record per call,
 * normally pointing OpenSSL at the caller's own buffers. Handles are numbers looked up in global
 * tables under one mutex, and a context's own mutex serialises the work on it. The first fatal
 * error is stored and returned by later handshake and message calls.
 */
#include "platform/net/sspi.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/text.h"
#include "platform/crypto/certificate_key.h"
#include "platform/crypto/chain.h"
// The crypto substitute's own DER conversion and OpenSSL holders.
#include "platform/crypto/der_detail.h"
#include "platform/crypto/wintrust.h"
#include "platform/crypto/x509_detail.h"
#include "platform/net/schannel_suites.h"

namespace platform::net {
namespace sspi_detail {

using detail::AlgKind;
using detail::AlgOf;
using detail::HashBits;
using detail::RestrictSuites;

using Bytes = std::vector<std::uint8_t>;

struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
// BIO_free drops one reference, so the BIO itself goes away only when no SSL holds another.
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};

// A record's bytes handed to OpenSSL, or taken from it, where the caller
// keeps them: read from one span, written into up to three buffers in
// order. Bytes written past the buffers are counted, not kept. An empty
// input asks for more, as the memory BIO of the handshake does.
struct SpanBio {
  struct Target {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
  };
  const std::uint8_t* in = nullptr;
  std::size_t in_left = 0;
  Target out[3];
  std::size_t target = 0;   // the buffer being filled
  std::size_t filled = 0;   // bytes in it
  std::size_t written = 0;  // bytes written in all
  bool overflow = false;

  void Read(const std::uint8_t* data, std::size_t size) {
    in = data;
    in_left = size;
  }
  // Starts a new record: counters and overflow flag are reset, so `written` afterwards is the
  // length of what was written since this call.
  void Write(Target header, Target data, Target trailer) {
    out[0] = header;
    out[1] = data;
    out[2] = trailer;
    target = filled = written = 0;
    overflow = false;
  }
};

// Returning 0 with the retry flag set is what makes OpenSSL report SSL_ERROR_WANT_READ instead of
// an end of file when the span runs dry.
int SpanBioRead(BIO* bio, char* buffer, std::size_t length, std::size_t* done) {
  auto* span = static_cast<SpanBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  *done = 0;
  if (span->in_left == 0) {
    BIO_set_retry_read(bio);
    return 0;
  }
  const std::size_t n = std::min(length, span->in_left);
  std::memcpy(buffer, span->in, n);
  span->in += n;
  span->in_left -= n;
  *done = n;
  return 1;
}

int SpanBioWrite(BIO* bio, const char* buffer, std::size_t length, std::size_t* done) {
  auto* span = static_cast<SpanBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  // Counts the full length before any copying, so that EncryptMessage can compare the record size
  // with what the buffers held.
  span->written += length;
  std::size_t left = length;
  while (left > 0 && span->target < 3) {
    SpanBio::Target& t = span->out[span->target];
    // With buffers of 13, 100 and 16 bytes, one write of 129 is cut into exactly those three
    // pieces. A buffer of size 0 gives n = 0 and is passed over by the check below, so the loop
    // still moves on.
    const std::size_t n = std::min(left, t.size - span->filled);
    if (n > 0) std::memcpy(t.data + span->filled, buffer, n);
    buffer += n;
    left -= n;
    span->filled += n;
    if (span->filled == t.size) {
      ++span->target;
      span->filled = 0;
    }
  }
  // The write still reports success, so OpenSSL's state stays consistent; the caller must look at
  // `overflow` to learn that bytes were dropped.
  if (left > 0) span->overflow = true;
  *done = length;
  return 1;
}

long SpanBioCtrl(BIO* bio, int command, long, void*) {
  switch (command) {
    // There is nothing to flush, because written bytes are already in the target buffers, but
    // OpenSSL expects a flush to succeed.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(static_cast<SpanBio*>(BIO_get_data(bio))->in_left);
    default:
      return 0;
  }
}

int SpanBioCreate(BIO* bio) {
  // OpenSSL refuses to read or write a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  return 1;
}

// A new span BIO over `span`, which must outlive it; null when OpenSSL has no memory.
BIO* NewSpanBio(SpanBio* span) {
  // The method table is built once, on first use, and kept for the life of the process, since each
  // span BIO points to it. If building it fails, this stays null and later calls fail too.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "record span");
    if (m != nullptr) {
      BIO_meth_set_read_ex(m, SpanBioRead);
      BIO_meth_set_write_ex(m, SpanBioWrite);
      BIO_meth_set_ctrl(m, SpanBioCtrl);
      BIO_meth_set_create(m, SpanBioCreate);
    }
    return m;
  }();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio != nullptr) BIO_set_data(bio, span);
  return bio;
}

// A TLS record: 5-byte header (type, version, big-endian length), then at
// most 2^14 + 2048 bytes of protected content.
constexpr std::size_t kRecordHeader = 5;
constexpr std::uint8_t kApplicationData = 23;
constexpr std::size_t kMaxRecordBody = 16384 + 2048;
constexpr ULONG kMaxMessage = 16384;

// Reads exactly 5 bytes, so the caller must have checked that many are there. The version test
// takes major 3 with minor 0 to 3; TLS 1.2 records carry 3, 3.
bool ValidRecordHeader(const std::uint8_t* h) {
  const bool known_type = h[0] >= 20 && h[0] <= 23;  // change cipher spec .. application data
  const std::size_t length = (std::size_t{h[3]} << 8) | h[4];
  return known_type && h[1] == 3 && h[2] <= 3 && length <= kMaxRecordBody;
}

// Whole records at the start of some bytes: their length, the bytes the
// first incomplete record still lacks (0 when none is cut), and whether a
// header was no TLS record header.
struct RecordScan {
  std::size_t whole = 0;
  std::size_t missing = 0;
  bool invalid = false;
};

// Looks at headers only and changes nothing. Given 80 bytes that hold a 69-byte record and the
// first 11 bytes of a 105-byte one, it returns whole = 69 and missing = 94. With fewer than 5
// bytes left, `missing` covers just the rest of the header, because the length is not known yet.
// `whole` keeps the records counted before an invalid header.
RecordScan ScanRecords(std::span<const std::uint8_t> bytes, std::size_t max_records) {
  RecordScan scan;
  if (bytes.empty()) scan.missing = kRecordHeader;
  for (std::size_t records = 0; records < max_records && scan.whole < bytes.size(); ++records) {
    const std::size_t left = bytes.size() - scan.whole;
    if (left < kRecordHeader) {
      scan.missing = kRecordHeader - left;
      break;
    }
    const std::uint8_t* h = bytes.data() + scan.whole;
    if (!ValidRecordHeader(h)) {
      scan.invalid = true;
      break;
    }
    const std::size_t size = kRecordHeader + ((std::size_t{h[3]} << 8) | h[4]);
    if (left < size) {
      scan.missing = size - left;
      break;
    }
    scan.whole += size;
  }
  return scan;
}

// The caller's buffer list, trusted only as far as its declared sizes.
bool BuffersUsable(const SecBufferDesc* desc) {
  // The cap on the count bounds the loops over the list; a list of zero buffers may have a null
  // array.
  if (desc == nullptr || desc->ulVersion != SECBUFFER_VERSION || desc->cBuffers > 64 ||
      (desc->cBuffers > 0 && desc->pBuffers == nullptr)) {
    return false;
  }
  for (ULONG i = 0; i < desc->cBuffers; ++i) {
    const SecBuffer& b = desc->pBuffers[i];
    const ULONG type = b.BufferType & ~SECBUFFER_ATTRMASK;
    // These three types may have a size without a pointer: ReportRest itself writes a MISSING
    // buffer as a count with a null pointer, and a caller may pass the same list back in.
    if (b.cbBuffer > 0 && b.pvBuffer == nullptr && type != SECBUFFER_EMPTY &&
        type != SECBUFFER_MISSING && type != SECBUFFER_EXTRA) {
      return false;
    }
  }
  return true;
}

// Returns the first buffer of the type, ignoring the attribute bits. A null list counts as one
// without the buffer, which lets callers pass optional lists straight in.
SecBuffer* FindBuffer(SecBufferDesc* desc, ULONG type) {
  if (desc == nullptr) return nullptr;
  for (ULONG i = 0; i < desc->cBuffers; ++i) {
    if ((desc->pBuffers[i].BufferType & ~SECBUFFER_ATTRMASK) == type) return &desc->pBuffers[i];
  }
  return nullptr;
}

// ---- credentials ----

struct Credential {
  bool outbound = false;
  DWORD flags = 0;
  bool has_certificate = false;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
};

struct Context;

// ---- handle tables ----

constexpr ULONG_PTR kCredentialTag = 0x53434352;  // marks a CredHandle
constexpr ULONG_PTR kContextTag = 0x53435458;     // marks a CtxtHandle

// Guards the three tables and the counter below. It is held only for short table work, never while
// OpenSSL runs a handshake or handles a record.
std::mutex g_table_mutex;
std::map<ULONG_PTR, std::shared_ptr<Credential>> g_credentials;
std::map<ULONG_PTR, std::shared_ptr<Context>> g_contexts;
std::set<void*> g_buffers;
// One counter serves both kinds of handle and starts at 1. Numbers are not given out again, so a
// stale handle finds no entry instead of someone else's object.
ULONG_PTR g_next_handle = 1;

// The tag keeps a context handle from being looked up as a credential. The shared pointer returned
// keeps the object alive through the call, even if another thread frees the handle meanwhile.
std::shared_ptr<Credential> FindCredential(const SecHandle* h) {
  if (h == nullptr || h->dwUpper != kCredentialTag) return nullptr;
  std::lock_guard lock(g_table_mutex);
  const auto found = g_credentials.find(h->dwLower);
  return found != g_credentials.end() ? found->second : nullptr;
}

std::shared_ptr<Context> FindContext(const SecHandle* h) {
  if (h == nullptr || h->dwUpper != kContextTag) return nullptr;
  std::lock_guard lock(g_table_mutex);
  const auto found = g_contexts.find(h->dwLower);
  return found != g_contexts.end() ? found->second : nullptr;
}

void* AllocateBuffer(std::size_t size) {
  // A request for 0 bytes still takes 1, so that null can mean only one thing: out of memory.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) return nullptr;
  std::lock_guard lock(g_table_mutex);
  // Recorded so that FreeContextBuffer can tell its own pointers from others.
  g_buffers.insert(p);
  return p;
}

// ---- contexts ----

int ContextIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// State of one connection, guarded by `mutex`. The SSL keeps a raw pointer to this object and
// `span_bio` one to `span`, so a Context must stay at its address; it is created on the heap and
// shared by pointer. Members are destroyed in reverse order, so the SSL goes before the credential
// it was made from.
struct Context {
  std::mutex mutex;
  std::shared_ptr<Credential> credential;
  bool client = false;
  ULONG request = 0;
  std::unique_ptr<SSL, SslFree> ssl;
  BIO* in = nullptr;   // peer bytes to OpenSSL; owned by ssl
  BIO* out = nullptr;  // OpenSSL's bytes for the peer; owned by ssl
  // Application records go through this in place of `in` or `out` while
  // those hold nothing (one call at a time, under the mutex).
  SpanBio span;
  std::unique_ptr<BIO, BioFree> span_bio;
  bool manual_validation = false;
  std::wstring target;
  bool established = false;
  bool expired = false;               // the peer's close_notify came
  bool shutdown_asked = false;        // SCHANNEL_SHUTDOWN applied
  bool closed = false;                // our close_notify went out
  SECURITY_STATUS failed = SEC_E_OK;  // a failed handshake or record ends the context
  SECURITY_STATUS verify_status = SEC_E_OK;
  bool credentials_asked = false;  // SEC_I_INCOMPLETE_CREDENTIALS given once
  bool retry_after_credentials = false;
  Bytes fed_before_credentials;  // the input that call consumed, expected again
  Bytes pending_out;             // handshake bytes not yet handed out
  SecPkgContext_StreamSizes sizes;
};

// Zero-filled record layout of the negotiated suite: header with the
// explicit IV or nonce, the largest trailer (MAC, padding or tag).
SecPkgContext_StreamSizes ComputeSizes(SSL* ssl) {
  SecPkgContext_StreamSizes sizes;
  sizes.cbMaximumMessage = kMaxMessage;
  sizes.cBuffers = 4;
  sizes.cbHeader = kRecordHeader;
  sizes.cbBlockSize = 1;
  const SSL_CIPHER* suite = SSL_get_current_cipher(ssl);
  if (suite == nullptr) return sizes;
  const EVP_CIPHER* cipher = EVP_get_cipherbynid(SSL_CIPHER_get_cipher_nid(suite));
  if (cipher == nullptr) return sizes;
  const int mode = EVP_CIPHER_get_mode(cipher);
  if (mode == EVP_CIPH_GCM_MODE || mode == EVP_CIPH_CCM_MODE) {
    sizes.cbHeader += 8;
    // An upper bound: CCM suites with a short tag use less, and EncryptMessage then reports the
    // trailer's real size.
    sizes.cbTrailer = 16;
  } else if (SSL_CIPHER_is_aead(suite)) {  // ChaCha20-Poly1305: implicit nonce
    sizes.cbTrailer = 16;
  } else {
    const int block = EVP_CIPHER_get_block_size(cipher);
    const EVP_MD* mac = EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(suite));
    if (SSL_version(ssl) >= TLS1_1_VERSION) sizes.cbHeader += EVP_CIPHER_get_iv_length(cipher);
    sizes.cbTrailer = (mac != nullptr ? EVP_MD_get_size(mac) : 0) + (block > 1 ? block : 0);
    sizes.cbBlockSize = block > 1 ? block : 1;
  }
  return sizes;
}

// Appends instead of replacing, because bytes of an earlier step may still wait for a caller whose
// buffer was too small, and the peer must get them in order.
void DrainOutput(Context& c) {
  const std::size_t pending = BIO_ctrl_pending(c.out);
  if (pending == 0) return;
  const std::size_t at = c.pending_out.size();
  c.pending_out.resize(at + pending);
  BIO_read(c.out, c.pending_out.data() + at, static_cast<int>(pending));
}

// The peer's own certificate as a context whose memory store also holds the
// rest of the chain it sent.
crypto::PCCERT_CONTEXT PeerCertificateContext(X509* leaf, STACK_OF(X509) * chain) {
  if (leaf == nullptr) return nullptr;
  crypto::HCERTSTORE store =
      crypto::CertOpenStore(crypto::CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  auto add = [store](X509* cert, crypto::PCCERT_CONTEXT* added) {
    const Bytes der = crypto::detail::ToDer(cert);
    crypto::CertAddEncodedCertificateToStore(store, crypto::X509_ASN_ENCODING, der.data(),
                                             static_cast<DWORD>(der.size()),
                                             crypto::CERT_STORE_ADD_USE_EXISTING, added);
  };
  crypto::PCCERT_CONTEXT context = nullptr;
  add(leaf, &context);
  // On the client side OpenSSL's chain contains the leaf again; CERT_STORE_ADD_USE_EXISTING keeps
  // that from making a second entry.
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i)
    add(sk_X509_value(chain, i), nullptr);
  // By the Win32 rule, a store closed with flags 0 lives on until its last context is freed.
  // CheckServerCertificate depends on this when it builds the chain from peer->hCertStore.
  crypto::CertCloseStore(store, 0);
  return context;
}

SECURITY_STATUS StatusOfPolicyError(DWORD error) {
  // The policy status is a DWORD while the CERT_E codes are signed with the top bit set, so the
  // value is cast before comparing.
  switch (static_cast<LONG>(error)) {
    case 0:
      return SEC_E_OK;
    case crypto::CERT_E_UNTRUSTEDROOT:
    case crypto::CERT_E_CHAINING:
      return SEC_E_UNTRUSTED_ROOT;
    case crypto::CERT_E_CN_NO_MATCH:
      return SEC_E_WRONG_PRINCIPAL;
    case crypto::CERT_E_EXPIRED:
      return SEC_E_CERT_EXPIRED;
    default:
      return SEC_E_CERT_UNKNOWN;
  }
}

// The server's certificate judged as Schannel does without manual
// validation: the SSL policy of the machine's stores, naming the target.
SECURITY_STATUS CheckServerCertificate(const Context& c, X509* leaf, STACK_OF(X509) * chain) {
  crypto::PCCERT_CONTEXT peer = PeerCertificateContext(leaf, chain);
  if (peer == nullptr) return SEC_E_CERT_UNKNOWN;
  crypto::PCCERT_CHAIN_CONTEXT built = nullptr;
  // Starts as a refusal, so a chain that cannot be built or a policy call that fails leaves the
  // certificate rejected.
  SECURITY_STATUS status = SEC_E_CERT_UNKNOWN;
  if (crypto::CertGetCertificateChain(nullptr, peer, nullptr, peer->hCertStore, nullptr, 0, nullptr,
                                      &built)) {
    crypto::SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra;
    extra.dwAuthType = crypto::AUTHTYPE_SERVER;
    if ((c.credential->flags & SCH_CRED_NO_SERVERNAME_CHECK) == 0 && !c.target.empty()) {
      extra.pwszServerName = c.target.c_str();
    }
    crypto::CERT_CHAIN_POLICY_PARA para;
    para.pvExtraPolicyPara = &extra;
    crypto::CERT_CHAIN_POLICY_STATUS verdict;
    if (crypto::CertVerifyCertificateChainPolicy(crypto::CERT_CHAIN_POLICY_SSL, built, &para,
                                                 &verdict)) {
      status = StatusOfPolicyError(verdict.dwError);
    }
    crypto::CertFreeCertificateChain(built);
  }
  crypto::CertFreeCertificateContext(peer);
  return status;
}

// OpenSSL's certificate check, replaced: servers and manually validating
// clients take any certificate (the caller judges it through
// SECPKG_ATTR_REMOTE_CERT_CONTEXT); other clients check it here, so that a
// refused certificate ends the handshake with an alert to the server.
int VerifyPeer(X509_STORE_CTX* store_ctx, void* /*arg*/) {
  // OpenSSL passes only its store context here; the SSL and then our Context are reached through
  // ex data. Without a Context the certificate is refused.
  SSL* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* c = ssl != nullptr ? static_cast<Context*>(SSL_get_ex_data(ssl, ContextIndex())) : nullptr;
  if (c == nullptr) return 0;
  if (!c->client || c->manual_validation) return 1;
  // The verdict is kept in the Context because OpenSSL's own error would say only that
  // verification failed; StatusOfSslFailure returns the kept one first.
  c->verify_status = CheckServerCertificate(*c, X509_STORE_CTX_get0_cert(store_ctx),
                                            X509_STORE_CTX_get0_untrusted(store_ctx));
  if (c->verify_status == SEC_E_OK) return 1;
  // OpenSSL picks the alert from this error, so the server learns whether its certificate was
  // expired or refused for another reason.
  X509_STORE_CTX_set_error(store_ctx, c->verify_status == SEC_E_CERT_EXPIRED
                                          ? X509_V_ERR_CERT_HAS_EXPIRED
                                          : X509_V_ERR_CERT_UNTRUSTED);
  return 0;
}

// A client without a certificate that a server asks for one: under
// SCH_CRED_NO_DEFAULT_CREDS the caller hears of it once
// (SEC_I_INCOMPLETE_CREDENTIALS), then the handshake goes on without.
int ClientCertificateWanted(SSL* ssl, X509** /*cert*/, EVP_PKEY** /*key*/) {
  auto* c = static_cast<Context*>(SSL_get_ex_data(ssl, ContextIndex()));
  if (c == nullptr || (c->credential->flags & SCH_CRED_NO_DEFAULT_CREDS) == 0 ||
      c->credentials_asked) {
    return 0;
  }
  c->credentials_asked = true;
  // A negative result suspends the handshake with SSL_ERROR_WANT_X509_LOOKUP, which HandshakeStep
  // turns into SEC_I_INCOMPLETE_CREDENTIALS. The flag set above makes the next call return 0,
  // which means going on without a certificate.
  return -1;
}

// What a failed handshake or record means to an SSPI caller.
SECURITY_STATUS StatusOfSslFailure(const Context& c) {
  if (c.verify_status != SEC_E_OK) return c.verify_status;
  // Reads the newest entry of the thread's error queue. This holds only because callers run
  // ERR_clear_error before the SSL call; otherwise an error of another connection could be
  // reported.
  const unsigned long error = ERR_peek_last_error();
  const int reason = ERR_GET_REASON(error);
  if (ERR_GET_LIB(error) != ERR_LIB_SSL) return SEC_E_INTERNAL_ERROR;
  switch (reason) {
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
    case SSL_R_WRONG_SSL_VERSION:
      return SEC_E_ALGORITHM_MISMATCH;
    case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
    case SSL_R_SSLV3_ALERT_BAD_RECORD_MAC:
      return SEC_E_DECRYPT_FAILURE;
    default:
      break;
  }
  // The peer's alerts (reasons above SSL_AD_REASON_OFFSET) and unexpected
  // messages: the message was unexpected or badly formatted.
  if (reason >= SSL_AD_REASON_OFFSET || reason == SSL_R_UNEXPECTED_MESSAGE ||
      reason == SSL_R_UNEXPECTED_RECORD) {
    return SEC_E_ILLEGAL_MESSAGE;
  }
  return SEC_E_INVALID_TOKEN;
}

// Hands the pending handshake bytes to the caller's output token.
SECURITY_STATUS DeliverToken(Context& c, SecBufferDesc* output, bool allocate) {
  SecBuffer* token = FindBuffer(output, SECBUFFER_TOKEN);
  // A missing token buffer is an error only when there is something to deliver.
  if (token == nullptr) return c.pending_out.empty() ? SEC_E_OK : SEC_E_INVALID_TOKEN;
  if (allocate) {
    token->pvBuffer = nullptr;
    token->cbBuffer = 0;
    if (c.pending_out.empty()) return SEC_E_OK;
    void* p = AllocateBuffer(c.pending_out.size());
    if (p == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
    std::memcpy(p, c.pending_out.data(), c.pending_out.size());
    token->pvBuffer = p;
  } else {
    if (c.pending_out.size() > token->cbBuffer) return SEC_E_INSUFFICIENT_MEMORY;
    if (!c.pending_out.empty()) {
      std::memcpy(token->pvBuffer, c.pending_out.data(), c.pending_out.size());
    }
  }
  token->cbBuffer = static_cast<ULONG>(c.pending_out.size());
  c.pending_out.clear();
  return SEC_E_OK;
}

// Marks the second input buffer as the bytes left over (EXTRA) or lacking (MISSING).
void ReportRest(SecBufferDesc* input, ULONG type, std::size_t count, const std::uint8_t* tail) {
  if (input == nullptr || input->cBuffers < 2 || count == 0) return;
  SecBuffer& rest = input->pBuffers[1];
  const ULONG was = rest.BufferType & ~SECBUFFER_ATTRMASK;
  if (was != SECBUFFER_EMPTY && was != SECBUFFER_EXTRA && was != SECBUFFER_MISSING) return;
  rest.BufferType = type;
  rest.cbBuffer = static_cast<ULONG>(count);
  rest.pvBuffer = type == SECBUFFER_EXTRA ? const_cast<std::uint8_t*>(tail) : nullptr;
}

ULONG ReturnedAttributes(const Context& c) {
  const ULONG kept =
      c.client ? (ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT | ISC_REQ_CONFIDENTIALITY |
                  ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_EXTENDED_ERROR | ISC_REQ_STREAM |
                  ISC_REQ_MANUAL_CRED_VALIDATION)
               : (ASC_REQ_MUTUAL_AUTH | ASC_REQ_REPLAY_DETECT | ASC_REQ_SEQUENCE_DETECT |
                  ASC_REQ_CONFIDENTIALITY | ASC_REQ_ALLOCATE_MEMORY | ASC_REQ_EXTENDED_ERROR |
                  ASC_REQ_STREAM);
  ULONG attributes = c.request & kept;
  // Manual validation can also come from the credential's flags, in which case the request bits
  // alone would not show it.
  if (c.client && c.manual_validation) attributes |= ISC_RET_MANUAL_CRED_VALIDATION;
  return attributes;
}

// One handshake step on either side: whole records of the input go to
// OpenSSL, its answer comes back as the output token.
SECURITY_STATUS HandshakeStep(Context& c, SecBufferDesc* input, SecBufferDesc* output,
                              ULONG* attributes) {
  const bool allocate = (c.request & ISC_REQ_ALLOCATE_MEMORY) != 0;  // same bit on both sides
  const bool extended = c.client ? (c.request & ISC_REQ_EXTENDED_ERROR) != 0
                                 : (c.request & ASC_REQ_EXTENDED_ERROR) != 0;
  if (attributes != nullptr) *attributes = ReturnedAttributes(c);
  // A failed context repeats its first error and does not touch OpenSSL again.
  if (c.failed != SEC_E_OK) return c.failed;
  // The flag set by ApplyControlToken is consumed here, so one request makes one close_notify. Any
  // input of this call is ignored, and from now on EncryptMessage refuses to send.
  if (std::exchange(c.shutdown_asked, false)) {
    ERR_clear_error();
    SSL_shutdown(c.ssl.get());
    DrainOutput(c);
    c.closed = true;
    return DeliverToken(c, output, allocate);
  }

  std::span<const std::uint8_t> bytes;
  if (SecBuffer* token = FindBuffer(input, SECBUFFER_TOKEN)) {
    bytes = {static_cast<const std::uint8_t*>(token->pvBuffer), token->cbBuffer};
  }
  // After SEC_I_INCOMPLETE_CREDENTIALS the caller hands the same input again
  // (or none), and the handshake goes on without a certificate.
  const bool resumed = std::exchange(c.retry_after_credentials, false);
  // Moved out and cleared at once, so the remembered input can be matched by this call only.
  const Bytes fed_before = std::move(c.fed_before_credentials);
  c.fed_before_credentials.clear();
  // OpenSSL already has these bytes; writing them again would repeat records and break the
  // handshake. If 1200 bytes were consumed and the same 1200 return, nothing is left and the
  // handshake just resumes. An input that does not begin with them is taken as new.
  if (resumed && !fed_before.empty() && bytes.size() >= fed_before.size() &&
      std::memcmp(bytes.data(), fed_before.data(), fed_before.size()) == 0) {
    bytes = bytes.subspan(fed_before.size());
  }

  RecordScan scan = ScanRecords(bytes, SIZE_MAX);
  if (scan.invalid) {
    c.failed = SEC_E_INVALID_TOKEN;
    return c.failed;
  }
  // Application data after the peer's last handshake record belongs to
  // DecryptMessage: it stays with the caller as extra bytes instead of
  // waiting, already read, inside the connection.
  for (std::size_t at = 0; at < scan.whole;) {
    const std::uint8_t* h = bytes.data() + at;
    // If a 45-byte handshake record is followed by a 69-byte application record, `whole` shrinks
    // to 45 and the other 69 are reported as extra. A record at offset 0 is not split off, so a
    // step given whole records feeds at least one to OpenSSL.
    if (h[0] == kApplicationData && at > 0) {
      scan.whole = at;
      scan.missing = 0;
      break;
    }
    at += kRecordHeader + ((std::size_t{h[3]} << 8) | h[4]);
  }
  // Nothing complete has arrived, so OpenSSL could not move. The step goes on all the same when
  // output is still waiting for delivery or a suspended handshake has to resume.
  if (scan.whole == 0 && !bytes.empty() && c.pending_out.empty() && !resumed) {
    ReportRest(input, SECBUFFER_MISSING, scan.missing, nullptr);
    return SEC_E_INCOMPLETE_MESSAGE;
  }
  if (scan.whole > 0) BIO_write(c.in, bytes.data(), static_cast<int>(scan.whole));

  // SSL_get_error also consults the thread's error queue, so an old entry could make a plain
  // WANT_READ look like a failure.
  ERR_clear_error();
  const int result = SSL_do_handshake(c.ssl.get());
  const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(c.ssl.get(), result);
  // Done before the result is examined, because a failed handshake may have written an alert that
  // the peer should get.
  DrainOutput(c);

  if (error != SSL_ERROR_NONE && error != SSL_ERROR_WANT_READ &&
      error != SSL_ERROR_WANT_X509_LOOKUP) {
    c.failed = StatusOfSslFailure(c);
    if (attributes != nullptr && extended) {
      *attributes |= c.client ? ISC_RET_EXTENDED_ERROR : ASC_RET_EXTENDED_ERROR;
    }
    if (extended) {
      // The result is ignored on purpose: the handshake error matters more to the caller than an
      // alert that did not fit.
      DeliverToken(c, output, allocate);  // the alert for the peer
    } else {
      c.pending_out.clear();
    }
    return c.failed;
  }
  if (error == SSL_ERROR_WANT_X509_LOOKUP) {
    // Remembers only what OpenSSL consumed. The cut record at the end is not reported as extra
    // here, since the caller is expected to repeat the whole input.
    c.fed_before_credentials.assign(bytes.begin(), bytes.begin() + scan.whole);
    c.retry_after_credentials = true;
    if (const SECURITY_STATUS s = DeliverToken(c, output, allocate); s != SEC_E_OK) return s;
    return SEC_I_INCOMPLETE_CREDENTIALS;
  }

  // Bytes OpenSSL left unread (after the last handshake message) and the
  // cut record at the end belong to the caller again.
  const std::size_t unread = BIO_ctrl_pending(c.in);
  // Both parts lie at the end of the input, so the last `rest` bytes cover them. With 500 bytes
  // given, 450 in whole records and 69 of those unread, rest is 69 + 50 = 119.
  const std::size_t rest = unread + (bytes.size() - scan.whole);
  // The caller gets these bytes back and will pass them in again, so OpenSSL's copy has to go or
  // they would be read twice.
  if (unread > 0) (void)BIO_reset(c.in);

  // Reached only with an empty input, such as a server's first call before any bytes have come; a
  // non-empty one has already returned above.
  if (error == SSL_ERROR_WANT_READ && c.pending_out.empty() && scan.whole == 0 && !resumed) {
    return SEC_E_INCOMPLETE_MESSAGE;
  }
  // Must come before the token is delivered: if that fails, the records are consumed anyway, and
  // the caller still has to know which bytes are left over.
  ReportRest(input, SECBUFFER_EXTRA, rest, bytes.data() + bytes.size() - rest);
  if (const SECURITY_STATUS s = DeliverToken(c, output, allocate); s != SEC_E_OK) {
    // The token stays pending for the next call; the input is consumed.
    return s;
  }
  if (error == SSL_ERROR_WANT_READ) return SEC_I_CONTINUE_NEEDED;
  c.established = true;
  // Worked out after each completed handshake, because a renegotiation may choose another suite.
  // SEC_E_OK can still come with a token, such as a server's last handshake message, which the
  // caller must send.
  c.sizes = ComputeSizes(c.ssl.get());
  return SEC_E_OK;
}

// The context a handshake call works on: the existing one, or a new one
// made from the credentials on the first call.
std::shared_ptr<Context> ContextForHandshake(PCredHandle credential, PCtxtHandle context,
                                             bool client, ULONG request, const wchar_t* target,
                                             PCtxtHandle new_context, SECURITY_STATUS* status) {
  *status = SEC_E_OK;
  // On later calls the credential argument is not looked at. A context works for one side only, so
  // passing a client's context to AcceptSecurityContext gives SEC_E_INVALID_HANDLE.
  if (context != nullptr) {
    auto c = FindContext(context);
    if (!c || c->client != client) *status = SEC_E_INVALID_HANDLE;
    if (c && new_context != nullptr && new_context != context) *new_context = *context;
    return *status == SEC_E_OK ? c : nullptr;
  }
  auto cred = FindCredential(credential);
  if (!cred || new_context == nullptr) {
    *status = SEC_E_INVALID_HANDLE;
    return nullptr;
  }
  if (cred->outbound != client) {
    *status = SEC_E_NO_CREDENTIALS;
    return nullptr;
  }
  auto c = std::make_shared<Context>();
  c->credential = cred;
  c->client = client;
  c->request = request;
  c->ssl.reset(SSL_new(cred->ctx.get()));
  c->in = BIO_new(BIO_s_mem());
  c->out = BIO_new(BIO_s_mem());
  c->span_bio.reset(NewSpanBio(&c->span));
  if (!c->ssl || c->in == nullptr || c->out == nullptr || !c->span_bio) {
    // The SSL does not own these yet, so they are freed by hand; BIO_free accepts null for
    // whichever was not made.
    BIO_free(c->in);
    BIO_free(c->out);
    *status = SEC_E_INSUFFICIENT_MEMORY;
    return nullptr;
  }
  BIO_set_mem_eof_return(c->in, -1);  // an empty input means "more to come"
  // Ownership of both BIOs passes to the SSL here. The pointers in the Context are borrowed from
  // now on.
  SSL_set_bio(c->ssl.get(), c->in, c->out);
  // A plain pointer without a reference: a shared one would form a cycle and keep the Context
  // alive forever. It stays valid because the Context owns the SSL.
  SSL_set_ex_data(c->ssl.get(), ContextIndex(), c.get());
  if (client) {
    c->manual_validation = (cred->flags & SCH_CRED_MANUAL_CRED_VALIDATION) != 0 ||
                           (request & ISC_REQ_MANUAL_CRED_VALIDATION) != 0;
    if (target != nullptr) c->target = target;
    const std::string host = WideToUtf8(c->target);
    in6_addr address{};
    // Server name indication carries host names only, never address literals.
    if (!host.empty() && ::inet_pton(AF_INET, host.c_str(), &address) != 1 &&
        ::inet_pton(AF_INET6, host.c_str(), &address) != 1) {
      SSL_set_tlsext_host_name(c->ssl.get(), host.c_str());
    }
    SSL_set_connect_state(c->ssl.get());
  } else {
    // This asks for a certificate but does not insist on one. If the client sends none the
    // handshake can still finish, and SECPKG_ATTR_REMOTE_CERT_CONTEXT then gives
    // SEC_E_NO_CREDENTIALS.
    if (request & ASC_REQ_MUTUAL_AUTH) SSL_set_verify(c->ssl.get(), SSL_VERIFY_PEER, nullptr);
    SSL_set_accept_state(c->ssl.get());
  }
  // Entered in the table last, so errors above leave no entry behind. If the first handshake step
  // fails after this, the handle exists all the same and has to be released with
  // DeleteSecurityContext.
  std::lock_guard lock(g_table_mutex);
  const ULONG_PTR handle = g_next_handle++;
  g_contexts[handle] = c;
  new_context->dwLower = handle;
  new_context->dwUpper = kContextTag;
  return c;
}

SECURITY_STATUS Handshake(PCredHandle credential, PCtxtHandle context, bool client,
                          const wchar_t* target, ULONG request, SecBufferDesc* input,
                          PCtxtHandle new_context, SecBufferDesc* output, ULONG* attributes,
                          TimeStamp* expiry) {
  // The largest time value: neither credentials nor contexts expire here.
  if (expiry != nullptr) *expiry = TimeStamp{0xFFFFFFFFu, 0x7FFFFFFF};
  if ((input != nullptr && !BuffersUsable(input)) ||
      (output != nullptr && !BuffersUsable(output))) {
    return SEC_E_INVALID_TOKEN;
  }
  SECURITY_STATUS status = SEC_E_OK;
  auto c = ContextForHandshake(credential, context, client, request, target, new_context, &status);
  if (!c) return status;
  // Declared after `c`, so the mutex is released before this call's reference is dropped. In the
  // other order, the last reference could destroy a locked mutex.
  std::lock_guard lock(c->mutex);
  c->request = request;  // later calls pass the attributes the first returned
  // A first client call has no input: it makes the ClientHello.
  return HandshakeStep(*c, context == nullptr && client ? nullptr : input, output, attributes);
}

DWORD ProtocolOf(const Context& c) {
  const int version = SSL_version(c.ssl.get());
  const DWORD server = version == TLS1_2_VERSION   ? SP_PROT_TLS1_2_SERVER
                       : version == TLS1_1_VERSION ? SP_PROT_TLS1_1_SERVER
                       : version == TLS1_VERSION   ? SP_PROT_TLS1_0_SERVER
                                                   : 0;
  // In the SP_PROT bits each client flag is the server flag shifted left by one;
  // AcquireCredentialsHandleW uses the same rule. A version that is not listed gives 0 on both
  // sides.
  return c.client ? server << 1 : server;
}

}  // namespace sspi_detail

using namespace sspi_detail;

SECURITY_STATUS AcquireCredentialsHandleW(const wchar_t* /*principal*/, const wchar_t* package,
                                          ULONG credential_use, void* /*logon_id*/, void* auth_data,
                                          void* /*get_key_fn*/, void* /*get_key_argument*/,
                                          PCredHandle credential, TimeStamp* expiry) {
  if (credential == nullptr) return SEC_E_INVALID_HANDLE;
  if (package == nullptr || (std::wstring_view(package) != UNISP_NAME_W &&
                             std::wstring_view(package) != SCHANNEL_NAME_W)) {
    return SEC_E_SECPKG_NOT_FOUND;
  }
  if (credential_use != SECPKG_CRED_INBOUND && credential_use != SECPKG_CRED_OUTBOUND) {
    return SEC_E_INVALID_PARAMETER;
  }
  const SCHANNEL_CRED empty{};
  // With no auth data a default structure takes its place, so the checks and choices below need no
  // second path.
  const SCHANNEL_CRED& cred =
      auth_data != nullptr ? *static_cast<SCHANNEL_CRED*>(auth_data) : empty;
  if (cred.dwVersion != SCHANNEL_CRED_VERSION || (cred.cCreds > 0 && cred.paCred == nullptr) ||
      (cred.cSupportedAlgs > 0 && cred.palgSupportedAlgs == nullptr) || cred.cSupportedAlgs > 256) {
    return SEC_E_INVALID_PARAMETER;
  }
  const bool outbound = credential_use == SECPKG_CRED_OUTBOUND;
  // A server cannot answer a handshake without a certificate, so this fails here and not at the
  // first connection. A client may go without.
  if (!outbound && cred.cCreds == 0) return SEC_E_NO_CREDENTIALS;

  auto made = std::make_shared<Credential>();
  made->outbound = outbound;
  made->flags = cred.dwFlags;
  made->ctx.reset(SSL_CTX_new(outbound ? TLS_client_method() : TLS_server_method()));
  SSL_CTX* ctx = made->ctx.get();
  if (ctx == nullptr) return SEC_E_INSUFFICIENT_MEMORY;

  // The protocol bits of this side, as the lowest and highest version.
  struct Version {
    DWORD server_bit;
    int version;
  };
  const Version versions[] = {{SP_PROT_TLS1_0_SERVER, TLS1_VERSION},
                              {SP_PROT_TLS1_1_SERVER, TLS1_1_VERSION},
                              {SP_PROT_TLS1_2_SERVER, TLS1_2_VERSION}};
  int lowest = 0, highest = 0;
  for (const Version& v : versions) {
    const DWORD bit = outbound ? v.server_bit << 1 : v.server_bit;
    if (cred.grbitEnabledProtocols == 0 || (cred.grbitEnabledProtocols & bit) != 0) {
      // The table is in ascending order, so the first match is the lowest version and the last
      // match the highest. Bits for 1.1 and 1.2 give that range, and a mask of 0 enables all
      // three. TLS 1.3 is not in the table and so stays above the maximum.
      if (lowest == 0) lowest = v.version;
      highest = v.version;
    }
  }
  if (lowest == 0) return SEC_E_ALGORITHM_MISMATCH;
  SSL_CTX_set_min_proto_version(ctx, lowest);
  SSL_CTX_set_max_proto_version(ctx, highest);
  // One EncryptMessage makes one record: no empty fragment before it.
  SSL_CTX_set_options(ctx, SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS | SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
  SSL_CTX_set_dh_auto(ctx, 1);  // ephemeral Diffie-Hellman groups as the key size asks

  std::string suites = (cred.dwFlags & SCH_USE_STRONG_CRYPTO) ? "ALL:!3DES:!MD5:!RC4:!DES" : "ALL";
  // The wide list comes first so that RestrictSuites is given a context holding more than the
  // default suites; the final list is set below.
  SSL_CTX_set_cipher_list(ctx, suites.c_str());
  if (cred.cSupportedAlgs > 0 || cred.dwMinimumCipherStrength > 0 ||
      cred.dwMaximumCipherStrength > 0) {
    bool unknown = false;
    suites = RestrictSuites(ctx, cred, &unknown);
    // Limits that cannot be met are an error; falling back to the default list would allow suites
    // the caller had excluded.
    if (unknown || suites.empty() || SSL_CTX_set_cipher_list(ctx, suites.c_str()) != 1) {
      return SEC_E_ALGORITHM_MISMATCH;
    }
  } else if (cred.dwFlags & SCH_USE_STRONG_CRYPTO) {
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:!3DES:!MD5:!RC4:!DES");
  } else {
    SSL_CTX_set_cipher_list(ctx, "DEFAULT");
  }

  if (cred.cCreds > 0) {
    // Schannel presents the first certificate; its chain goes with it.
    crypto::PCCERT_CONTEXT own = cred.paCred[0];
    if (own == nullptr || own->pbCertEncoded == nullptr) return SEC_E_UNKNOWN_CREDENTIALS;
    const unsigned char* p = own->pbCertEncoded;
    crypto::detail::X509Ptr cert(d2i_X509(nullptr, &p, own->cbCertEncoded));
    std::unique_ptr<EVP_PKEY, PkeyFree> key(crypto::AcquireCertificatePrivateKey(own));
    // OpenSSL takes its own references, so the local owners can release theirs at the end of the
    // block. The last check catches a key that belongs to another certificate.
    if (!cert || !key || SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      return SEC_E_UNKNOWN_CREDENTIALS;
    }
    crypto::PCCERT_CHAIN_CONTEXT chain = nullptr;
    // Failure is tolerated: the certificate is then presented without its issuers.
    if (crypto::CertGetCertificateChain(nullptr, own, nullptr, own->hCertStore, nullptr, 0, nullptr,
                                        &chain)) {
      const auto* simple = chain->cChain > 0 ? chain->rgpChain[0] : nullptr;
      // Starts at 1 because element 0 is the certificate itself, and stops at a self-signed one
      // because the peer must already have its root. From leaf, intermediate and root, only the
      // intermediate is added.
      for (DWORD i = 1; simple != nullptr && i < simple->cElement; ++i) {
        const auto& element = *simple->rgpElement[i];
        if (element.TrustStatus.dwInfoStatus & crypto::CERT_TRUST_IS_SELF_SIGNED) break;
        const unsigned char* q = element.pCertContext->pbCertEncoded;
        crypto::detail::X509Ptr issuer(d2i_X509(nullptr, &q, element.pCertContext->cbCertEncoded));
        if (issuer) SSL_CTX_add1_chain_cert(ctx, issuer.get());
      }
      crypto::CertFreeCertificateChain(chain);
    }
    made->has_certificate = true;
  }
  SSL_CTX_set_cert_verify_callback(ctx, VerifyPeer, nullptr);
  if (outbound) {
    // On a client this makes a refusal by VerifyPeer end the handshake. Servers ask for it per
    // context, in ContextForHandshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (!made->has_certificate) SSL_CTX_set_client_cert_cb(ctx, ClientCertificateWanted);
  }

  std::lock_guard lock(g_table_mutex);
  const ULONG_PTR handle = g_next_handle++;
  g_credentials[handle] = std::move(made);
  credential->dwLower = handle;
  credential->dwUpper = kCredentialTag;
  if (expiry != nullptr) *expiry = TimeStamp{0xFFFFFFFFu, 0x7FFFFFFF};
  return SEC_E_OK;
}

SECURITY_STATUS FreeCredentialsHandle(PCredHandle credential) {
  if (credential == nullptr || credential->dwUpper != kCredentialTag) return SEC_E_INVALID_HANDLE;
  // Locals are destroyed in reverse order, so declaring this before the lock is what lets
  // SSL_CTX_free run after the mutex is released. Contexts made from the credential keep it alive.
  std::shared_ptr<Credential> gone;  // released outside the lock
  std::lock_guard lock(g_table_mutex);
  const auto found = g_credentials.find(credential->dwLower);
  if (found == g_credentials.end()) return SEC_E_INVALID_HANDLE;
  gone = std::move(found->second);
  g_credentials.erase(found);
  return SEC_E_OK;
}

SECURITY_STATUS InitializeSecurityContextW(PCredHandle credential, PCtxtHandle context,
                                           const wchar_t* target_name, ULONG context_req,
                                           ULONG /*reserved1*/, ULONG /*target_data_rep*/,
                                           SecBufferDesc* input, ULONG /*reserved2*/,
                                           PCtxtHandle new_context, SecBufferDesc* output,
                                           ULONG* context_attr, TimeStamp* expiry) {
  return Handshake(credential, context, true, target_name, context_req, input, new_context, output,
                   context_attr, expiry);
}

SECURITY_STATUS AcceptSecurityContext(PCredHandle credential, PCtxtHandle context,
                                      SecBufferDesc* input, ULONG context_req,
                                      ULONG /*target_data_rep*/, PCtxtHandle new_context,
                                      SecBufferDesc* output, ULONG* context_attr,
                                      TimeStamp* expiry) {
  return Handshake(credential, context, false, nullptr, context_req, input, new_context, output,
                   context_attr, expiry);
}

SECURITY_STATUS DeleteSecurityContext(PCtxtHandle context) {
  if (context == nullptr || context->dwUpper != kContextTag) return SEC_E_INVALID_HANDLE;
  // As in FreeCredentialsHandle, its place before the lock matters. A call running on another
  // thread has its own reference, and the object goes when the last one is dropped.
  std::shared_ptr<Context> gone;  // released outside the lock, after any call on it
  std::lock_guard lock(g_table_mutex);
  const auto found = g_contexts.find(context->dwLower);
  if (found == g_contexts.end()) return SEC_E_INVALID_HANDLE;
  gone = std::move(found->second);
  g_contexts.erase(found);
  return SEC_E_OK;
}

// Sends nothing itself. It leaves a mark that the next InitializeSecurityContextW or
// AcceptSecurityContext call turns into a close_notify token.
SECURITY_STATUS ApplyControlToken(PCtxtHandle context, SecBufferDesc* input) {
  auto c = FindContext(context);
  if (!c) return SEC_E_INVALID_HANDLE;
  if (input == nullptr || !BuffersUsable(input)) return SEC_E_INVALID_TOKEN;
  SecBuffer* token = FindBuffer(input, SECBUFFER_TOKEN);
  if (token == nullptr || token->cbBuffer < sizeof(DWORD)) return SEC_E_INVALID_TOKEN;
  DWORD control = 0;
  // The pointer is not null here, since BuffersUsable refuses a token that has a size but no data.
  // Copying avoids any demand on its alignment.
  std::memcpy(&control, token->pvBuffer, sizeof(control));
  if (control != SCHANNEL_SHUTDOWN) return SEC_E_UNSUPPORTED_FUNCTION;
  std::lock_guard lock(c->mutex);
  if (!c->established) return SEC_E_INVALID_HANDLE;
  c->shutdown_asked = true;
  return SEC_E_OK;
}

SECURITY_STATUS FreeContextBuffer(void* buffer) {
  if (buffer == nullptr) return SEC_E_OK;
  {
    std::lock_guard lock(g_table_mutex);
    // The entry is removed before the memory is freed, so a second call with the same pointer gets
    // an error. In the other order, malloc could hand out the address again while the old entry
    // was still there.
    if (g_buffers.erase(buffer) == 0) return SEC_E_INVALID_HANDLE;
  }
  std::free(buffer);
  return SEC_E_OK;
}

SECURITY_STATUS QueryContextAttributesW(PCtxtHandle context, ULONG attribute, void* buffer) {
  auto c = FindContext(context);
  if (!c) return SEC_E_INVALID_HANDLE;
  if (buffer == nullptr) return SEC_E_INVALID_PARAMETER;
  std::lock_guard lock(c->mutex);
  switch (attribute) {
    case SECPKG_ATTR_STREAM_SIZES:
      if (!c->established) return SEC_E_INVALID_HANDLE;
      *static_cast<SecPkgContext_StreamSizes*>(buffer) = c->sizes;
      return SEC_E_OK;
    case SECPKG_ATTR_CONNECTION_INFO: {
      if (!c->established) return SEC_E_INVALID_HANDLE;
      const SSL_CIPHER* suite = SSL_get_current_cipher(c->ssl.get());
      SecPkgContext_ConnectionInfo info;
      info.dwProtocol = ProtocolOf(*c);
      info.aiCipher = AlgOf(suite, AlgKind::kCipher);
      info.dwCipherStrength = static_cast<DWORD>(SSL_CIPHER_get_bits(suite, nullptr));
      info.aiHash = AlgOf(suite, AlgKind::kHash);
      info.dwHashStrength = HashBits(suite);
      info.aiExch = AlgOf(suite, AlgKind::kExchange);
      *static_cast<SecPkgContext_ConnectionInfo*>(buffer) = info;
      return SEC_E_OK;
    }
    case SECPKG_ATTR_REMOTE_CERT_CONTEXT: {
      // The caller receives a new certificate context and has to free it. Unlike the cases above,
      // this one does not require a finished handshake.
      auto** out = static_cast<crypto::PCCERT_CONTEXT*>(buffer);
      *out = PeerCertificateContext(SSL_get0_peer_certificate(c->ssl.get()),
                                    SSL_get_peer_cert_chain(c->ssl.get()));
      return *out != nullptr ? SEC_E_OK : SEC_E_NO_CREDENTIALS;
    }
    default:
      return SEC_E_UNSUPPORTED_FUNCTION;
  }
}

// Encrypts in place: the data buffer holds plaintext on entry and ciphertext on return. For 100
// bytes under AES-GCM the record has 13 + 100 + 16 = 129 bytes, spread over header, data and
// trailer.
SECURITY_STATUS EncryptMessage(PCtxtHandle context, ULONG /*qop*/, SecBufferDesc* message,
                               ULONG /*sequence*/) {
  auto c = FindContext(context);
  if (!c) return SEC_E_INVALID_HANDLE;
  if (!BuffersUsable(message)) return SEC_E_INVALID_TOKEN;
  SecBuffer* header = FindBuffer(message, SECBUFFER_STREAM_HEADER);
  SecBuffer* data = FindBuffer(message, SECBUFFER_DATA);
  SecBuffer* trailer = FindBuffer(message, SECBUFFER_STREAM_TRAILER);
  if (header == nullptr || data == nullptr || trailer == nullptr) return SEC_E_INVALID_TOKEN;
  std::lock_guard lock(c->mutex);
  if (c->failed != SEC_E_OK) return c->failed;
  if (c->expired || c->closed) return SEC_E_CONTEXT_EXPIRED;
  // During a renegotiation the context is still marked established, so OpenSSL has to be asked as
  // well.
  if (!c->established || SSL_in_init(c->ssl.get())) return SEC_E_INVALID_HANDLE;
  // At most 16384 bytes fit into one record, and the three buffers can describe only one. Empty
  // messages are refused.
  if (data->cbBuffer == 0 || data->cbBuffer > c->sizes.cbMaximumMessage) {
    return SEC_E_INVALID_PARAMETER;
  }
  if (header->cbBuffer < c->sizes.cbHeader || trailer->cbBuffer < c->sizes.cbTrailer) {
    return SEC_E_BUFFER_TOO_SMALL;
  }
  ERR_clear_error();
  if (BIO_ctrl_pending(c->out) == 0) {
    // The record goes straight into the three buffers in order.
    c->span.Write({static_cast<std::uint8_t*>(header->pvBuffer), c->sizes.cbHeader},
                  {static_cast<std::uint8_t*>(data->pvBuffer), data->cbBuffer},
                  {static_cast<std::uint8_t*>(trailer->pvBuffer), trailer->cbBuffer});
    BIO* span = c->span_bio.get();
    // Each SSL_set0_wbio call takes over one reference and drops the one to the BIO it replaces.
    // The extra reference to c->out survives the first swap and is given back by the second; the
    // one to the span BIO is dropped there, leaving span_bio's own.
    BIO_up_ref(c->out);
    BIO_up_ref(span);
    SSL_set0_wbio(c->ssl.get(), span);
    // Input and output share the data buffer. That works because OpenSSL builds the protected
    // record in its own memory before it writes it out.
    const int wrote = SSL_write(c->ssl.get(), data->pvBuffer, static_cast<int>(data->cbBuffer));
    // Put back before the result is examined, so no return path leaves the SSL writing into the
    // caller's buffers.
    SSL_set0_wbio(c->ssl.get(), c->out);
    if (wrote <= 0) {
      c->failed = StatusOfSslFailure(*c);
      return c->failed;
    }
    const std::size_t record = c->span.written;
    if (record < c->sizes.cbHeader + data->cbBuffer || c->span.overflow) {
      c->failed = SEC_E_INTERNAL_ERROR;
      return c->failed;
    }
    header->cbBuffer = c->sizes.cbHeader;
    // The real trailer length, which may be below cbTrailer: CBC padding depends on the length of
    // the data.
    trailer->cbBuffer = static_cast<ULONG>(record - c->sizes.cbHeader - data->cbBuffer);
    return SEC_E_OK;
  }
  if (SSL_write(c->ssl.get(), data->pvBuffer, static_cast<int>(data->cbBuffer)) <= 0) {
    c->failed = StatusOfSslFailure(*c);
    return c->failed;
  }
  // The record as OpenSSL wrote it, cut into the three buffers in order.
  const std::size_t record = BIO_ctrl_pending(c->out);
  // The min keeps the unsigned subtraction from wrapping when the record is shorter than header
  // and data; the check below then rejects it.
  const std::size_t rest =
      record - std::min<std::size_t>(record, c->sizes.cbHeader + data->cbBuffer);
  if (record < c->sizes.cbHeader + data->cbBuffer || rest > trailer->cbBuffer) {
    (void)BIO_reset(c->out);
    c->failed = SEC_E_INTERNAL_ERROR;
    return c->failed;
  }
  BIO_read(c->out, header->pvBuffer, static_cast<int>(c->sizes.cbHeader));
  BIO_read(c->out, data->pvBuffer, static_cast<int>(data->cbBuffer));
  if (rest > 0) BIO_read(c->out, trailer->pvBuffer, static_cast<int>(rest));
  header->cbBuffer = c->sizes.cbHeader;
  trailer->cbBuffer = static_cast<ULONG>(rest);
  return SEC_E_OK;
}

// Decrypts one record in place and rewrites the buffer list to describe the result. For a 129-byte
// AES-GCM record followed by 10 more bytes, the buffers become header 13, data 100, trailer 16 and
// extra 10, all pointing into the caller's memory.
SECURITY_STATUS DecryptMessage(PCtxtHandle context, SecBufferDesc* message, ULONG /*sequence*/,
                               ULONG* qop) {
  if (qop != nullptr) *qop = 0;
  auto c = FindContext(context);
  if (!c) return SEC_E_INVALID_HANDLE;
  if (!BuffersUsable(message)) return SEC_E_INVALID_TOKEN;
  SecBuffer* data = FindBuffer(message, SECBUFFER_DATA);
  if (data == nullptr) return SEC_E_INVALID_TOKEN;
  std::lock_guard lock(c->mutex);
  if (c->failed != SEC_E_OK) return c->failed;
  if (c->expired) return SEC_E_CONTEXT_EXPIRED;
  if (!c->established) return SEC_E_INVALID_HANDLE;

  // The record is described in place by the data buffer and the empty ones.
  SecBuffer* slots[4] = {nullptr, nullptr, nullptr, nullptr};
  std::size_t used = 0;
  for (ULONG i = 0; i < message->cBuffers && used < 4; ++i) {
    SecBuffer& b = message->pBuffers[i];
    if (&b == data || (b.BufferType & ~SECBUFFER_ATTRMASK) == SECBUFFER_EMPTY) slots[used++] = &b;
  }
  if (used < 3) return SEC_E_INVALID_TOKEN;
  // Address and size are kept in locals because the buffer they come from is one of the slots that
  // get overwritten at the end.
  auto* bytes = static_cast<std::uint8_t*>(data->pvBuffer);
  const std::size_t size = data->cbBuffer;
  // Exactly one record is taken; an incomplete one stays with the caller.
  const RecordScan scan = ScanRecords({bytes, size}, 1);
  // Nothing has reached OpenSSL yet, so the context is not marked as failed.
  if (scan.invalid) return SEC_E_ILLEGAL_MESSAGE;
  auto empty_buffer = [&]() -> SecBuffer* {
    for (ULONG i = 0; i < message->cBuffers; ++i) {
      SecBuffer& b = message->pBuffers[i];
      if (&b != data && (b.BufferType & ~SECBUFFER_ATTRMASK) == SECBUFFER_EMPTY) return &b;
    }
    return nullptr;
  };
  if (scan.whole == 0) {
    if (SecBuffer* missing = empty_buffer()) {
      missing->BufferType = SECBUFFER_MISSING;
      missing->cbBuffer = static_cast<ULONG>(scan.missing);
      missing->pvBuffer = nullptr;
    }
    return SEC_E_INCOMPLETE_MESSAGE;
  }
  const std::size_t record = scan.whole;
  // The plaintext lands where the record's protected content began.
  const std::size_t at = std::min<std::size_t>(c->sizes.cbHeader, record);
  ERR_clear_error();
  // With nothing left in the memory BIO, OpenSSL reads the record where the
  // caller holds it.
  const bool in_place = BIO_ctrl_pending(c->in) == 0;
  if (in_place) {
    c->span.Read(bytes, record);
    BIO* span = c->span_bio.get();
    // The same exchange of references as in EncryptMessage, here for the reading side.
    BIO_up_ref(c->in);
    BIO_up_ref(span);
    SSL_set0_rbio(c->ssl.get(), span);
  } else {
    BIO_write(c->in, bytes, static_cast<int>(record));
  }
  // The plaintext is written over the record it came from. OpenSSL has by then copied the record
  // into its own buffer through SpanBioRead.
  const int got = SSL_read(c->ssl.get(), bytes + at, static_cast<int>(record - at));
  const int error = got > 0 ? SSL_ERROR_NONE : SSL_get_error(c->ssl.get(), got);
  if (in_place) {
    SSL_set0_rbio(c->ssl.get(), c->in);
    // Forgets the caller's memory, which is only known to be valid during this call.
    c->span.Read(nullptr, 0);
  } else {
    (void)BIO_reset(c->in);
  }
  SECURITY_STATUS status = SEC_E_OK;
  std::size_t plain = 0;
  switch (error) {
    case SSL_ERROR_NONE:
      plain = static_cast<std::size_t>(got);
      break;
    case SSL_ERROR_ZERO_RETURN:  // close_notify
      // Later EncryptMessage and DecryptMessage calls return SEC_E_CONTEXT_EXPIRED; a handshake
      // call can still send our own close_notify.
      c->expired = true;
      status = SEC_I_CONTEXT_EXPIRED;
      break;
    case SSL_ERROR_WANT_READ:
      // No data in the record: a warning alert, an empty record, or the
      // peer asking for a new handshake, whose first answer is pending.
      DrainOutput(*c);
      if (SSL_in_init(c->ssl.get())) status = SEC_I_RENEGOTIATE;
      break;
    default:
      c->failed = StatusOfSslFailure(*c);
      return c->failed;
  }
  // The buffers describe the record in place: header, plaintext, trailer,
  // extra; on other outcomes only the extra bytes are reported.
  if (status == SEC_E_OK) {
    *slots[0] = SecBuffer{static_cast<ULONG>(at), SECBUFFER_STREAM_HEADER, bytes};
    *slots[1] = SecBuffer{static_cast<ULONG>(plain), SECBUFFER_DATA, bytes + at};
    *slots[2] = SecBuffer{static_cast<ULONG>(record - at - plain), SECBUFFER_STREAM_TRAILER,
                          bytes + at + plain};
  }
  // After success the first three slots are taken, so only the fourth can hold extra bytes. On
  // other outcomes no slot was rewritten, and the first empty buffer serves.
  SecBuffer* extra = status == SEC_E_OK ? slots[3] : empty_buffer();
  if (size > record && extra != nullptr) {
    *extra = SecBuffer{static_cast<ULONG>(size - record), SECBUFFER_EXTRA, bytes + record};
  }
  return status;
}

namespace testing {
// The three counts cover table entries, so an object whose handle is gone is not counted even
// while a running call still holds it.
std::size_t LiveCredentials() {
  std::lock_guard lock(g_table_mutex);
  return g_credentials.size();
}
std::size_t LiveSecurityContexts() {
  std::lock_guard lock(g_table_mutex);
  return g_contexts.size();
}
std::size_t LiveContextBuffers() {
  std::lock_guard lock(g_table_mutex);
  return g_buffers.size();
}
}  // namespace testing

}  // namespace platform::net
