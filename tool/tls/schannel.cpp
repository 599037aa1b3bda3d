/*
 * Runs either side of a TLS session through the SSPI calls. Peer bytes collect in receive_, the
 * package consumes them, and what it leaves unread stays at the front for the next call. A
 * handshake chooses a name and certificate, acquires credentials, then exchanges tokens until
 * SEC_E_OK; the stream sizes are read next, and only then does established_ open encrypt and
 * decrypt. status_ carries the last result from call to call and decides whether a handshake may
 * go on. A renegotiation request found by decrypt clears established_ and leads back into the
 * handshake with the same context.
 */
#include "tool/tls/schannel.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/crypto/chain.h"
#include "platform/net/addrinfo.h"
#include "tool/http/http_log.h"
#include "tool/system/error.h"
#include "tool/system/hex_string.h"
#include "tool/tls/tls_log.h"
#include "tool/tls/tls_records.h"
#include "tool/wproxy/socket.h"

namespace tls {

namespace net = platform::net;
namespace crypto = platform::crypto;

// The logger is fetched on the first call and shared from then on, so its use does not depend on
// the order in which static objects are initialised.
logging::logger& tls_log() {
  static logging::logger lg = logging::log_manager::default_manager().get_logger("tls");
  return lg;
}

namespace {

constexpr char kSource[] = "tool\\tls\\sec_channel";
using platform::WSAEMSGSIZE;
using platform::WSASYSCALLFAILURE;

std::string hex(std::uint32_t value) { return tool::to_hex_number(value); }

// Failures are negative as a signed status; the cast keeps the same 32 bits, so the log shows the
// usual code that starts with 8.
std::string status_hex(net::SECURITY_STATUS status) { return hex(static_cast<std::uint32_t>(status)); }

std::string dump(const void* data, std::size_t size) {
  const char* first = static_cast<const char*>(data);
  return http::hex_dump(first, first + size);
}

// The bytes an io_memory holds.
const std::uint8_t* bytes_of(const web::io_memory& memory, std::uint32_t* size) {
  // The address points into the memory's own storage, not to a copy, so a later write to that
  // memory changes what the caller sees.
  const void* address = nullptr;
  memory.memory(&address, size);
  return static_cast<const std::uint8_t*>(address);
}

// The buffers of one handshake call: the peer's bytes as the token beside an
// empty buffer that comes back as what stays unread, and one output token
// the package allocates. Made in place: the descriptors point into it.
struct handshake_buffers {
  handshake_buffers(const std::uint8_t* data, std::uint32_t size)
      : in{{size, net::SECBUFFER_TOKEN, const_cast<std::uint8_t*>(data)},
           {0, net::SECBUFFER_EMPTY, nullptr}},
        out{{0, net::SECBUFFER_TOKEN, nullptr}} {}
  handshake_buffers(const handshake_buffers&) = delete;
  handshake_buffers& operator=(const handshake_buffers&) = delete;
  net::SecBuffer in[2];
  net::SecBuffer out[1];
  net::SecBufferDesc in_desc{net::SECBUFFER_VERSION, 2, in};
  net::SecBufferDesc out_desc{net::SECBUFFER_VERSION, 1, out};
};

bool is_ipv4(const std::string& text, std::uint8_t (&address)[4]) {
  unsigned parts[4];
  char tail = 0;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3],
                  &tail) != 4) {
    return false;
  }
  for (int i = 0; i < 4; ++i) {
    if (parts[i] > 255) return false;
    address[i] = static_cast<std::uint8_t>(parts[i]);
  }
  return true;
}

}  // namespace

schannel::schannel(int side, std::shared_ptr<tool::crypt::certificate_storage> storage)
    : side_(side), receive_(kReceiveSize), send_(kSendSize), storage_(std::move(storage)) {}

// certificate_ is a reference this object owns, obtained from the storage, and must be given back
// exactly once.
schannel::~schannel() {
  if (certificate_) crypto::CertFreeCertificateContext(certificate_);
  release_security();
}

// The context goes before the credentials it was made from. Clearing the handles and both flags
// makes a second call do nothing, so nothing is released twice.
void schannel::release_security() {
  if (has_context_) net::DeleteSecurityContext(&context_);
  if (has_credentials_) net::FreeCredentialsHandle(&credentials_);
  context_ = net::CtxtHandle{};
  credentials_ = net::CredHandle{};
  has_context_ = false;
  has_credentials_ = false;
}

std::string schannel::prefix() const {
  // A 64-bit pointer printed with its 0x takes at most 18 characters, so the text needs 27 bytes
  // with "socket(", ")" and the terminator.
  char text[40];
  std::snprintf(text, sizeof(text), "socket(%p)", static_cast<const void*>(socket_));
  return text;
}

// Does not return. Callers rely on that: decrypt ends in this call without a return value. It
// leaves status_ alone, so a caller that wants later handshake calls refused sets status_ first.
void schannel::raise(net::SECURITY_STATUS status, int line, const std::string& message) {
  throw error::win32exception(static_cast<DWORD>(status), kSource, line, message);
}

void schannel::select_certificate(const std::string& name) {
  if (!storage_) {
    TLS_LOG(200) << "secure channel: certificate storage is empty";
    status_ = net::SEC_E_CERT_UNKNOWN;
    raise(status_, __LINE__);
  }
  // The new certificate is fetched before the old one is freed: if get throws, certificate_ and
  // sni_ still belong together and the destructor still has a valid reference.
  crypto::PCCERT_CONTEXT next = storage_->get(name);
  if (certificate_) crypto::CertFreeCertificateContext(certificate_);
  certificate_ = next;
  TLS_LOG(500) << "secure channel: new server name indication '" << name << "' assigned";
  sni_ = name;
}

// The own certificate in a version-4 SCHANNEL_CRED, then the credentials of
// the package for this side's use.
void schannel::acquire_credentials(const char* side_text, const wchar_t* package, ULONG use,
                                   DWORD flags, DWORD protocols) {
  // select_certificate must have run before this; the credentials are built around the certificate
  // it left in certificate_.
  if (!certificate_) {
    TLS_LOG(200) << "create " << side_text << " side credential failed: certificate was not loaded";
    raise(WSASYSCALLFAILURE, __LINE__);
  }
  net::SCHANNEL_CRED cred;
  // cred only points at this array and at the algorithm list below, so both have to live until
  // AcquireCredentialsHandleW has returned.
  crypto::PCCERT_CONTEXT certificates[1] = {certificate_};
  cred.cCreds = 1;
  cred.paCred = certificates;
  cred.dwFlags = flags;
  cred.grbitEnabledProtocols = protocols;
  std::vector<net::ALG_ID> algorithms;
  if (side_ == client) {
    for (const cipher& c : ciphers_) {
      for (net::ALG_ID id : c.algorithms) {
        if (id != 0) algorithms.push_back(id);
      }
    }
  }
  // With no algorithm collected, which is always so on the server side, the fields stay as
  // SCHANNEL_CRED set them and the package chooses its own suites.
  if (!algorithms.empty()) {
    cred.cSupportedAlgs = static_cast<DWORD>(algorithms.size());
    cred.palgSupportedAlgs = algorithms.data();
  }
  const net::SECURITY_STATUS status = net::AcquireCredentialsHandleW(
      nullptr, package, use, nullptr, &cred, nullptr, nullptr, &credentials_, nullptr);
  if (status != net::SEC_E_OK) {
    throw error::HresultException(status, kSource, __LINE__, "AcquireCredentialsHandleW failed");
  }
  // Set only after success, so release_security does not free a handle that was never acquired.
  has_credentials_ = true;
}

void schannel::client_credentials() {
  // Manual validation means that the package does not judge the server's certificate itself;
  // check_server_certificate does so once the tokens are exchanged, and the handshake must not
  // skip it.
  DWORD flags = net::SCH_CRED_MANUAL_CRED_VALIDATION | net::SCH_CRED_NO_DEFAULT_CREDS;
  DWORD protocols = net::SP_PROT_TLS1_0_CLIENT;
  // protocols_ is a bit set: 2 adds TLS 1.1 and 4 adds TLS 1.2 with strong crypto, so a value of 6
  // adds both.
  if (protocols_ & 2) protocols |= net::SP_PROT_TLS1_1_CLIENT;
  if (protocols_ & 4) {
    protocols |= net::SP_PROT_TLS1_2_CLIENT;
    flags |= net::SCH_USE_STRONG_CRYPTO;
  }
  acquire_credentials("client", net::UNISP_NAME_W, net::SECPKG_CRED_OUTBOUND, flags, protocols);
  std::string names;
  for (const cipher& c : ciphers_) names += c.name + "\r\n";
  if (names.empty()) names = "Schannel uses the system defaults";
  TLS_LOG(500) << "client side credential created sni='" << sni_
               << "', tls=" << static_cast<int>(protocols_) << ", ciphers:\r\n"
               << names;
}

// Unlike the client side, neither protocols_ nor ciphers_ has a say here.
void schannel::server_credentials() {
  acquire_credentials(
      "server", net::SCHANNEL_NAME_W, net::SECPKG_CRED_INBOUND, net::SCH_USE_STRONG_CRYPTO,
      net::SP_PROT_TLS1_0_SERVER | net::SP_PROT_TLS1_1_SERVER | net::SP_PROT_TLS1_2_SERVER);
  TLS_LOG(500) << "server side credential created sni='" << sni_ << "'";
}

void schannel::append_received(const std::uint8_t* begin, const std::uint8_t* end) {
  // A null or empty range is a normal call, not an error: renegotiate passes null for both ends,
  // and decrypt can be called just to work on bytes already kept.
  if (!begin || begin == end) return;
  const auto length = static_cast<std::uint32_t>(end - begin);
  // Comparing with the free room avoids a sum that could wrap. With 100 bytes reserved and 90
  // held, 10 more fit and 11 raise.
  if (length > receive_.reserved() - receive_.size() ||
      receive_.append(begin, length) != length) {
    // More unread ciphertext than any record sequence needs: never cut it silently.
    TLS_LOG(200) << prefix() << " secure channel: receive buffer full, " << receive_.size()
                 << " bytes kept and " << length << " more came";
    raise(WSAEMSGSIZE, __LINE__);
  }
}

// Takes over the token: its buffer is freed whether the write succeeds, falls short or throws.
// pvBuffer is then null, so the callers' own check afterwards does not free it a second time.
void schannel::send_token(net::SecBuffer& token, const char* peer, web::socket& socket) {
  const auto* first = static_cast<const std::uint8_t*>(token.pvBuffer);
  const std::size_t size = token.cbBuffer;
  int error = 0;
  std::size_t written = 0;
  try {
    written = socket.write(first, first + size, error);
  } catch (...) {
    net::FreeContextBuffer(token.pvBuffer);
    token.pvBuffer = nullptr;
    throw;
  }
  // The dump reads the token's buffer, so it has to come before the buffer is freed.
  TLS_LOG(500) << prefix() << " send handshake bytes " << size << " to " << peer
               << " and written " << written << ":\r\n"
               << dump(first, size);
  net::FreeContextBuffer(token.pvBuffer);
  token.pvBuffer = nullptr;
  // A partly sent token leaves the peer in the middle of a message and is not resumed. The failure
  // stored in status_ makes later handshake calls raise as well.
  if (written != size || error != 0) {
    status_ = net::SEC_E_INTERNAL_ERROR;
    TLS_LOG(200) << prefix() << " not all bytes written: socket error=0x"
                 << hex(static_cast<std::uint32_t>(error ? error : net::WSAGetLastError()));
    raise(status_, __LINE__);
  }
}

// Must run while receive_ still holds exactly the input given to the package. An extra buffer is
// used only for its count, and the unread bytes are the last ones of that input: of 100 bytes with
// 30 extra, bytes 70 to 99 become the new content.
void schannel::keep_extra(const net::SecBuffer& extra, const char* success_text,
                          const char* continue_text) {
  std::uint32_t size = 0;
  const std::uint8_t* data = bytes_of(receive_, &size);
  if (extra.BufferType == net::SECBUFFER_EXTRA && extra.cbBuffer > 0 && extra.cbBuffer <= size) {
    // Copied out first, because the source lies in the same buffer that is emptied and rewritten
    // below.
    const std::vector<std::uint8_t> rest(data + size - extra.cbBuffer, data + size);
    TLS_LOG(400) << prefix() << (status_ == net::SEC_E_OK ? success_text : continue_text)
                 << rest.size() << " extra bytes:\r\n"
                 << dump(rest.data(), rest.size());
    receive_.size(0);
    receive_.write(0, rest.data(), static_cast<std::uint32_t>(rest.size()));
  } else {
    // No usable extra buffer means that the package consumed the whole input.
    receive_.size(0);
  }
}

// Needs a finished handshake. encrypt takes its header, trailer and maximum message sizes from
// here, so established_ is set only after this succeeds.
void schannel::query_stream_sizes() {
  const net::SECURITY_STATUS status =
      net::QueryContextAttributesW(&context_, net::SECPKG_ATTR_STREAM_SIZES, &sizes_);
  if (status != net::SEC_E_OK) {
    status_ = status;
    TLS_LOG(200) << prefix() << " handshake failed: 0x" << status_hex(status)
                 << ", could not get stream size";
    raise(status, __LINE__);
  }
}

// Accepts or raises. A verifier, when set, replaces the chain check below entirely. Whatever
// prevents a verdict, such as no peer certificate or a chain that cannot be built, leaves accepted
// false and so counts as a refusal.
void schannel::check_server_certificate() {
  TLS_LOG(500) << prefix() << " check server certificate";
  crypto::PCCERT_CONTEXT peer = nullptr;
  const net::SECURITY_STATUS status =
      net::QueryContextAttributesW(&context_, net::SECPKG_ATTR_REMOTE_CERT_CONTEXT, &peer);
  bool accepted = false;
  if (status != net::SEC_E_OK || !peer) {
    TLS_LOG(200) << prefix() << " check server certificate: QueryContextAttributesW failed: 0x"
                 << status_hex(status);
  } else if (verifier_ && *verifier_) {
    accepted = (*verifier_)(sni_, 1, peer);
  } else {
    // The SSL policy for a server certificate, chained to a trusted root of
    // the local machine; the name is not checked.
    crypto::PCCERT_CHAIN_CONTEXT chain = nullptr;
    crypto::CERT_CHAIN_PARA para;
    // The peer certificate's own store is passed along because it holds the intermediate
    // certificates that the server sent, which the chain may need.
    if (crypto::CertGetCertificateChain(nullptr, peer, nullptr, peer->hCertStore, &para, 0,
                                        nullptr, &chain)) {
      crypto::SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl;
      crypto::CERT_CHAIN_POLICY_PARA policy;
      policy.pvExtraPolicyPara = &ssl;
      crypto::CERT_CHAIN_POLICY_STATUS verdict;
      // A true return says only that the policy could be evaluated; the verdict itself is in
      // dwError, so both are tested.
      accepted = crypto::CertVerifyCertificateChainPolicy(crypto::CERT_CHAIN_POLICY_SSL, chain,
                                                          &policy, &verdict) &&
                 verdict.dwError == 0;
      crypto::CertFreeCertificateChain(chain);
    }
  }
  if (peer) crypto::CertFreeCertificateContext(peer);
  if (!accepted) {
    // This failure status also stops later handshake calls from going on with the refused server.
    status_ = net::SEC_E_UNKNOWN_CREDENTIALS;
    TLS_LOG(200) << prefix() << " server certificate is not acceptable";
    raise(status_, __LINE__);
  }
  TLS_LOG(500) << prefix() << " server certificate accepted";
}

void schannel::handshake(const std::uint8_t* begin, const std::uint8_t* end, web::socket& socket) {
  if (side_ == client) {
    client_handshake(begin, end, socket);
  } else {
    server_handshake(begin, end, socket);
  }
}

void schannel::client_handshake(const std::uint8_t* begin, const std::uint8_t* end,
                                web::socket& socket) {
  // A negative status from an earlier call ends the channel, apart from the three listed here,
  // after which the handshake may be continued.
  if (!(status_ >= 0 || status_ == net::SEC_E_INCOMPLETE_MESSAGE ||
        status_ == net::SEC_E_INCOMPLETE_CREDENTIALS || status_ == net::SEC_E_ILLEGAL_MESSAGE)) {
    TLS_LOG(200) << prefix() << " secure channel was not established: 0x" << status_hex(status_);
    raise(status_, __LINE__);
  }
  if (!has_credentials_) {
    // The chosen name serves twice: it selects the own certificate and, through sni_, becomes the
    // target name given to the package below.
    std::string name = default_name_;
    if (name.empty()) name = platform::WideToUtf8(platform::GetComputerName());
    select_certificate(name);
    client_credentials();
  }
  const std::wstring target = platform::Utf8ToWide(sni_);
  if (!has_context_) {
    net::SecBuffer out[1] = {{0, net::SECBUFFER_TOKEN, nullptr}};
    net::SecBufferDesc out_desc{net::SECBUFFER_VERSION, 1, out};
    ULONG attributes = 0;
    // The null context and null input ask for a new context and the opening token. The client
    // speaks first, so begin and end are not read in this call.
    status_ = net::InitializeSecurityContextW(&credentials_, nullptr, target.c_str(),
                                              request_flags_, 0, net::SECURITY_NATIVE_DREP, nullptr,
                                              0, &context_, &out_desc, &attributes, nullptr);
    TLS_LOG(500) << prefix() << " secure channel status: 0x" << status_hex(status_);
    // Taken from the handle and not from the status, so a context that exists despite a failure is
    // still deleted by release_security.
    has_context_ = context_.dwLower != 0 || context_.dwUpper != 0;
    // The opening step cannot finish a handshake, so even SEC_E_OK counts as a failure here.
    if (status_ != net::SEC_I_CONTINUE_NEEDED) {
      if (out[0].pvBuffer) net::FreeContextBuffer(out[0].pvBuffer);
      TLS_LOG(200) << prefix() << " secure channel InitializeSecurityContext failed: 0x"
                   << status_hex(status_);
      raise(status_, __LINE__);
    }
    request_flags_ = attributes;
    if (out[0].cbBuffer > 0) send_token(out[0], "server", socket);
    TLS_LOG(500) << prefix() << " initialized handshake with server";
    return;
  }
  append_received(begin, end);
  // Only a request for client credentials leads to another pass; each other outcome returns or
  // raises. The buffers are built anew in each pass because the package rewrites their types and
  // sizes.
  for (;;) {
    std::uint32_t size = 0;
    const std::uint8_t* data = bytes_of(receive_, &size);
    // After a renegotiation request the context has its answer ready without input.
    const bool answer_ready = established_ == 0 && size == 0 && begin == nullptr;
    // Partial records stay in receive_ until a later call completes them. A renegotiation that
    // kept extra bytes has a size above zero, so it passes through this check too.
    if (!answer_ready && !records_complete(data, size)) {
      TLS_LOG(500) << prefix() << " waiting complete tls message from server";
      return;
    }
    handshake_buffers buffers(data, size);
    net::SecBuffer* in = buffers.in;
    net::SecBuffer* out = buffers.out;
    ULONG attributes = 0;
    status_ = net::InitializeSecurityContextW(&credentials_, &context_, target.c_str(),
                                              request_flags_, 0, net::SECURITY_NATIVE_DREP,
                                              &buffers.in_desc, 0, &context_, &buffers.out_desc, &attributes,
                                              nullptr);
    TLS_LOG(500) << prefix() << ") sni='" << sni_ << "' secure channel status: 0x"
                 << status_hex(status_);
    // A failed step can still produce a token, the alert that tells the server why; it is sent
    // before the error is raised below.
    if (status_ >= 0 || (attributes & net::ISC_RET_EXTENDED_ERROR)) {
      if (out[0].cbBuffer > 0 && out[0].pvBuffer) {
        send_token(out[0], "server", socket);
      } else if (status_ == net::SEC_I_CONTINUE_NEEDED) {
        TLS_LOG(500) << prefix() << ") the output token is empty";
      }
    }
    // Frees a token that was not sent; after send_token the pointer is null.
    if (out[0].pvBuffer) net::FreeContextBuffer(out[0].pvBuffer);
    if (status_ == net::SEC_I_INCOMPLETE_CREDENTIALS) {
      // The server asked for a certificate it will not get from us: the
      // same input goes on without one.
      continue;
    }
    // receive_ is left untouched, so the next call appends to the same bytes and offers them again
    // from the start.
    if (status_ == net::SEC_E_INCOMPLETE_MESSAGE || status_ == net::SEC_E_INCOMPLETE_CREDENTIALS) {
      TLS_LOG(400) << prefix() << " continue handshake: the message or credentials are incomplete";
      return;
    }
    if (status_ < 0) {
      if (status_ == net::SEC_E_INVALID_TOKEN) {
        TLS_LOG(200) << prefix() << " handshake failed: invalid token. use tls 1.0 for sni='"
                     << sni_ << "'";
      }
      TLS_LOG(200) << prefix() << " handshake failed: 0x" << status_hex(status_) << ":\r\n"
                   << dump(data, size);
      raise(status_, __LINE__);
    }
    // After the last step, unread bytes are already application data and wait in receive_ for
    // decrypt; before it, they belong to the next handshake message.
    keep_extra(in[1], "handshake successfully done, but contained ",
               " handshake not complete and contained ");
    TLS_LOG(400) << prefix()
                 << (status_ == net::SEC_E_OK ? " handshake successfully done"
                                              : " handshake will be continue");
    if (status_ != net::SEC_E_OK) return;
    // Both checks raise on failure, so established_ stays 0 and no data can be encrypted for a
    // server that was not accepted.
    query_stream_sizes();
    check_server_certificate();
    established_ = 1;
    return;
  }
}

void schannel::server_handshake(const std::uint8_t* begin, const std::uint8_t* end,
                                web::socket& socket) {
  append_received(begin, end);
  if (!(status_ >= 0 || status_ == net::SEC_E_INCOMPLETE_MESSAGE ||
        status_ == net::SEC_E_INCOMPLETE_CREDENTIALS)) {
    TLS_LOG(200) << prefix() << " secure channel was not established: 0x" << status_hex(status_);
    raise(status_, __LINE__);
  }
  std::uint32_t size = 0;
  const std::uint8_t* data = bytes_of(receive_, &size);
  // With a context, an empty buffer does go on: that is how a renegotiation starts its first step.
  if (size == 0 && !has_context_) return;  // nothing from the client yet
  // Runs until a name is settled: select_certificate fills sni_, and later steps, renegotiation
  // included, keep that name and its credentials.
  if (sni_.empty() && !established_) {
    std::string name;
    if (auto from_hello = client_hello_server_name(data, size)) {
      name = *from_hello;
    } else {
      name = default_name_;
      std::uint8_t address[4];
      if (is_ipv4(name, address)) {
        std::wstring host;
        // An address as default name is turned into a host name to look up the certificate by; if
        // that fails, the address text itself is used.
        const int rc = net::GetNameInfoW(address, &host);
        if (rc == 0) {
          name = platform::WideToUtf8(host);
        } else {
          TLS_LOG(300) << "resolve ipv4='" << name << "' to name failed: " << rc;
        }
      }
    }
    TLS_LOG(400) << prefix() << " server name indication: '" << name << "', defsni='"
                 << default_name_ << "'";
    if (!has_credentials_ && !name.empty()) {
      select_certificate(name);
      server_credentials();
    }
  }
  handshake_buffers buffers(data, size);
  net::SecBuffer* in = buffers.in;
  net::SecBuffer* out = buffers.out;
  ULONG attributes = 0;
  // A null context on the first step makes the package create one in context_; later steps
  // continue that one.
  status_ = net::AcceptSecurityContext(&credentials_, has_context_ ? &context_ : nullptr,
                                       &buffers.in_desc, kServerRequest, net::SECURITY_NATIVE_DREP,
                                       &context_, &buffers.out_desc, &attributes, nullptr);
  has_context_ = context_.dwLower != 0 || context_.dwUpper != 0;
  TLS_LOG(500) << prefix() << " secure channel status: 0x" << status_hex(status_)
               << ", attributes=0x" << hex(attributes) << ", size=" << out[0].cbBuffer;
  // As on the client side, an alert made by a failed step is sent before the error is raised.
  if (status_ >= 0 || (attributes & net::ASC_RET_EXTENDED_ERROR)) {
    if (out[0].cbBuffer > 0 && out[0].pvBuffer) send_token(out[0], "client", socket);
  }
  if (out[0].pvBuffer) net::FreeContextBuffer(out[0].pvBuffer);
  if (status_ == net::SEC_E_INCOMPLETE_MESSAGE || status_ == net::SEC_E_INCOMPLETE_CREDENTIALS) {
    TLS_LOG(400) << prefix() << " continue handshake: the message or credentials are incomplete";
    return;
  }
  if (status_ < 0) {
    TLS_LOG(200) << prefix() << " handshake failed: 0x" << status_hex(status_) << ":\r\n"
                 << dump(data, size);
    raise(status_, __LINE__);
  }
  if (status_ != net::SEC_E_OK) {
    // Between steps the server, unlike the client, carries no unread bytes over to the next
    // message; it raises instead.
    if (in[1].BufferType == net::SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
      TLS_LOG(200) << prefix() << " handshake received unhandled " << in[1].cbBuffer
                   << " extra bytes and cannnot process it:\r\n"
                   << dump(data + size - std::min(in[1].cbBuffer, size), std::min(in[1].cbBuffer, size));
      raise(status_, __LINE__);
    }
    receive_.size(0);
    return;
  }
  // The client may send application data right behind its last handshake message; those bytes stay
  // in receive_ for decrypt.
  keep_extra(in[1], "handshake successfully done, but received ", "");
  query_stream_sizes();
  established_ = 1;
}

// Makes one record from at most cbMaximumMessage bytes; longer data has to be split by the caller.
// The result points into send_, so it is valid only until the next call overwrites it.
void schannel::encrypt(record& out, const std::uint8_t* begin, const std::uint8_t* end) {
  if (!established_) {
    TLS_LOG(200) << "encrypt message failed: secure channel is invalid: missed handshake";
    raise(net::SEC_E_INTERNAL_ERROR, __LINE__);
  }
  const auto length = static_cast<std::uint32_t>(end - begin);
  TLS_LOG(500) << "encrypt message: " << length;
  if (length > sizes_.cbMaximumMessage ||
      sizes_.cbHeader + length + sizes_.cbTrailer > send_.reserved()) {
    TLS_LOG(200) << "encrypt message failed: " << length << " bytes exceed one record";
    raise(net::SEC_E_INVALID_PARAMETER, __LINE__);
  }
  // Header and trailer room around the plaintext, which is encrypted in place.
  send_.size(0);
  // With a header of 5, 100 bytes of text and a trailer of 36, the text is at 5 to 104, the
  // trailer starts at 105 and the buffer counts 141 bytes.
  send_.write(sizes_.cbHeader, begin, length);
  send_.size(sizes_.cbHeader + length + sizes_.cbTrailer);
  std::uint32_t size = 0;
  auto* base = const_cast<std::uint8_t*>(bytes_of(send_, &size));
  net::SecBuffer buffers[4] = {{sizes_.cbHeader, net::SECBUFFER_STREAM_HEADER, base},
                               {length, net::SECBUFFER_DATA, base + sizes_.cbHeader},
                               {sizes_.cbTrailer, net::SECBUFFER_STREAM_TRAILER,
                                base + sizes_.cbHeader + length},
                               {0, net::SECBUFFER_EMPTY, nullptr}};
  net::SecBufferDesc desc{net::SECBUFFER_VERSION, 4, buffers};
  const net::SECURITY_STATUS status = net::EncryptMessage(&context_, 0, &desc, 0);
  if (status < 0) {
    TLS_LOG(200) << prefix() << " encrypt message failed: 0x" << status_hex(status);
    raise(status, __LINE__);
  }
  out.data = base;
  // Summed from the sizes the package returned, because a trailer can be shorter than its reserved
  // maximum: if 32 of the 36 bytes are used, 137 are sent.
  out.size = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
  TLS_LOG(500) << "encrypted " << out.size << " bytes from " << length;
}

// True means that plaintext was appended to out; ciphertext of further records may remain, and a
// call with an empty range goes on with it. False means no data this time: nothing held, an
// incomplete record, a renegotiation or the end of the session.
bool schannel::decrypt(const std::uint8_t* begin, const std::uint8_t* end, web::io_data& out) {
  if (!established_) {
    TLS_LOG(200) << "decrypt message failed: secure channel is invalid: missed handshake";
    raise(net::SEC_E_INTERNAL_ERROR, __LINE__);
  }
  append_received(begin, end);
  std::uint32_t size = 0;
  auto* data = const_cast<std::uint8_t*>(bytes_of(receive_, &size));
  if (size == 0) {
    TLS_LOG(500) << "secure channel was not decoded empty message: 0x" << status_hex(status_);
    return false;
  }
  TLS_LOG(500) << "decrypt message: maximum " << sizes_.cbMaximumMessage << " bytes from " << size
               << " bytes";
  // The first buffer brings the ciphertext, which is decrypted in place; the empty ones are for
  // the package to describe the parts it found.
  net::SecBuffer buffers[4] = {{size, net::SECBUFFER_DATA, data},
                               {0, net::SECBUFFER_EMPTY, nullptr},
                               {0, net::SECBUFFER_EMPTY, nullptr},
                               {0, net::SECBUFFER_EMPTY, nullptr}};
  net::SecBufferDesc desc{net::SECBUFFER_VERSION, 4, buffers};
  status_ = net::DecryptMessage(&context_, &desc, 0, nullptr);
  if (status_ == net::SEC_E_OK) {
    const net::SecBuffer* plain = nullptr;
    const net::SecBuffer* extra = nullptr;
    // The parts are found by type, because the call rewrites the buffers and their positions are
    // not relied on.
    for (const net::SecBuffer& b : buffers) {
      if (b.BufferType == net::SECBUFFER_DATA && !plain) plain = &b;
      if (b.BufferType == net::SECBUFFER_EXTRA && !extra) extra = &b;
    }
    if (!plain) {
      TLS_LOG(200) << "secure channel did not return data";
      raise(WSASYSCALLFAILURE, __LINE__);
    }
    if (plain->cbBuffer > size) {
      TLS_LOG(200) << "secure channel was decoded more bytes than the caller requested";
      raise(WSAEMSGSIZE, __LINE__);
    }
    // Has to come before the move below, which overwrites the part of receive_ where the plaintext
    // lies.
    out.append(plain->pvBuffer, plain->cbBuffer);
    TLS_LOG(500) << "decrypted message " << size << " bytes to " << plain->cbBuffer << " bytes";
    // Of 300 bytes with 200 extra, bytes 100 to 299 move to 0 to 199. The two ranges overlap,
    // which memmove allows and memcpy would not.
    if (extra && extra->cbBuffer > 0 && extra->cbBuffer <= size) {
      TLS_LOG(500) << "secure channel was read some extra " << extra->cbBuffer
                   << " bytes of ciphertext (" << size << " bytes in the input buffer)";
      // The unread ciphertext moves to the front of the buffer, in place.
      std::memmove(data, data + size - extra->cbBuffer, extra->cbBuffer);
      receive_.size(extra->cbBuffer);
    } else {
      receive_.size(0);
    }
    return true;
  }
  if (status_ == net::SEC_I_RENEGOTIATE) {
    TLS_LOG(300) << "secure channel was not decoded message: 0x" << status_hex(status_)
                 << " server side tries to reconnect:\r\n"
                 << dump(data, size);
    // Bytes after the request belong to the new handshake.
    keep_extra(buffers[3].BufferType == net::SECBUFFER_EXTRA ? buffers[3] : buffers[1], "", "");
    // Comes after the unread bytes were moved to the front, since the handshake it starts reads
    // receive_ from the beginning.
    renegotiate();
    return false;
  }
  if (status_ == net::SEC_I_CONTEXT_EXPIRED) {
    TLS_LOG(300) << "secure channel was not decoded message: 0x" << status_hex(status_)
                 << " server side will close connection (context expired):\r\n"
                 << dump(data, size);
    receive_.size(0);
    return false;
  }
  // The partial record stays in receive_, and the next call appends to it and tries again.
  if (status_ == net::SEC_E_INCOMPLETE_MESSAGE) {
    TLS_LOG(500) << "secure channel was not decoded incomplete message: 0x" << status_hex(status_);
    return false;
  }
  TLS_LOG(200) << "secure channel was not decoded message: 0x" << status_hex(status_) << ":\r\n"
               << dump(data, size);
  raise(status_, __LINE__);
}

void schannel::renegotiate() {
  TLS_LOG(500) << "secure channel: renegotiate " << (side_ == server ? "server" : "client");
  // Cleared first, so encrypt and decrypt raise until the new handshake has finished.
  established_ = 0;
  status_ = net::SEC_E_OK;
  if (!socket_) {
    TLS_LOG(200) << "secure channel: socket was not binded";
    throw std::runtime_error("secure socket was not binded");
  }
  // The new handshake runs inside the session that asked for it: the context
  // and its credentials stay, and raw bytes go to the owner's handshake again.
  web::socket* socket = socket_;
  // The channel is detached so that handshake tokens are written as they are and not encrypted
  // again. socket_ is then set from the local copy, since the log prefix and a later renegotiation
  // need it.
  socket->set_security_channel(nullptr);
  socket_ = socket;
  // The null range tells client_handshake that the package can answer without input when receive_
  // is empty.
  handshake(nullptr, nullptr, *socket);
}

}  // namespace tls
