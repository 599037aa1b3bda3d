// SSPI with the Schannel package over OpenSSL: credentials from SCHANNEL_CRED
// (AcquireCredentialsHandleW), client and server security contexts driven
// token by token (InitializeSecurityContextW, AcceptSecurityContext), stream
// sizes and the peer's certificate (QueryContextAttributesW), and one TLS
// record per EncryptMessage / DecryptMessage. Only TLS 1.0 to 1.2 are
// spoken, as the protocol bits of SCHANNEL_CRED name no other.
//
// Every context holds one OpenSSL connection with two memory BIOs: bytes the
// caller hands in are checked record by record (5-byte headers) before any
// reaches OpenSSL, so an incomplete record is left with the caller, as
// Schannel leaves it (SEC_E_INCOMPLETE_MESSAGE and a SECBUFFER_MISSING
// count). Buffers are trusted only as far as their declared sizes.
//
// Handles are numbers of a table, never reused: a freed or foreign handle
// gives SEC_E_INVALID_HANDLE. Calls on one context are serialised, so one
// thread may encrypt while another decrypts.
#pragma once

#include <cstddef>

#include "platform/base/win_types.h"
#include "platform/crypto/cert_store.h"

namespace platform::net {

using SECURITY_STATUS = LONG;
using ALG_ID = UINT;

struct SecHandle {
  ULONG_PTR dwLower = 0;
  ULONG_PTR dwUpper = 0;
};
using CredHandle = SecHandle;
using CtxtHandle = SecHandle;
using PCredHandle = CredHandle*;
using PCtxtHandle = CtxtHandle*;

// Expiry of credentials and contexts (never, here).
struct TimeStamp {
  DWORD LowPart = 0;
  LONG HighPart = 0;
};

struct SecBuffer {
  ULONG cbBuffer = 0;
  ULONG BufferType = 0;
  void* pvBuffer = nullptr;
};

struct SecBufferDesc {
  ULONG ulVersion = 0;
  ULONG cBuffers = 0;
  SecBuffer* pBuffers = nullptr;
};

inline constexpr ULONG SECBUFFER_VERSION = 0;
inline constexpr ULONG SECBUFFER_EMPTY = 0;
inline constexpr ULONG SECBUFFER_DATA = 1;
inline constexpr ULONG SECBUFFER_TOKEN = 2;
inline constexpr ULONG SECBUFFER_MISSING = 4;
inline constexpr ULONG SECBUFFER_EXTRA = 5;
inline constexpr ULONG SECBUFFER_STREAM_TRAILER = 6;
inline constexpr ULONG SECBUFFER_STREAM_HEADER = 7;
inline constexpr ULONG SECBUFFER_ALERT = 17;
// Attribute bits a caller may set on a buffer type; the type is below them.
inline constexpr ULONG SECBUFFER_ATTRMASK = 0xF0000000u;

// Statuses.
inline constexpr SECURITY_STATUS SEC_E_OK = 0;
inline constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = 0x00090312;
inline constexpr SECURITY_STATUS SEC_I_CONTEXT_EXPIRED = 0x00090317;
inline constexpr SECURITY_STATUS SEC_I_INCOMPLETE_CREDENTIALS = 0x00090320;
inline constexpr SECURITY_STATUS SEC_I_RENEGOTIATE = 0x00090321;
inline constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = static_cast<LONG>(0x80090300u);
inline constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = static_cast<LONG>(0x80090301u);
inline constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_FUNCTION = static_cast<LONG>(0x80090302u);
inline constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = static_cast<LONG>(0x80090304u);
inline constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = static_cast<LONG>(0x80090305u);
inline constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = static_cast<LONG>(0x80090308u);
inline constexpr SECURITY_STATUS SEC_E_UNKNOWN_CREDENTIALS = static_cast<LONG>(0x8009030Du);
inline constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = static_cast<LONG>(0x8009030Eu);
inline constexpr SECURITY_STATUS SEC_E_MESSAGE_ALTERED = static_cast<LONG>(0x8009030Fu);
inline constexpr SECURITY_STATUS SEC_E_CONTEXT_EXPIRED = static_cast<LONG>(0x80090317u);
inline constexpr SECURITY_STATUS SEC_E_INCOMPLETE_MESSAGE = static_cast<LONG>(0x80090318u);
inline constexpr SECURITY_STATUS SEC_E_INCOMPLETE_CREDENTIALS = static_cast<LONG>(0x80090320u);
inline constexpr SECURITY_STATUS SEC_E_BUFFER_TOO_SMALL = static_cast<LONG>(0x80090321u);
inline constexpr SECURITY_STATUS SEC_E_WRONG_PRINCIPAL = static_cast<LONG>(0x80090322u);
inline constexpr SECURITY_STATUS SEC_E_UNTRUSTED_ROOT = static_cast<LONG>(0x80090325u);
inline constexpr SECURITY_STATUS SEC_E_ILLEGAL_MESSAGE = static_cast<LONG>(0x80090326u);
inline constexpr SECURITY_STATUS SEC_E_CERT_UNKNOWN = static_cast<LONG>(0x80090327u);
inline constexpr SECURITY_STATUS SEC_E_CERT_EXPIRED = static_cast<LONG>(0x80090328u);
inline constexpr SECURITY_STATUS SEC_E_DECRYPT_FAILURE = static_cast<LONG>(0x80090330u);
inline constexpr SECURITY_STATUS SEC_E_ALGORITHM_MISMATCH = static_cast<LONG>(0x80090331u);
inline constexpr SECURITY_STATUS SEC_E_INVALID_PARAMETER = static_cast<LONG>(0x8009035Du);

// Package names: both give the same TLS package.
inline constexpr const wchar_t* UNISP_NAME_W = L"Microsoft Unified Security Protocol Provider";
inline constexpr const wchar_t* SCHANNEL_NAME_W = L"Schannel";

inline constexpr ULONG SECPKG_CRED_INBOUND = 0x1;
inline constexpr ULONG SECPKG_CRED_OUTBOUND = 0x2;
inline constexpr ULONG SECURITY_NATIVE_DREP = 0x10;

// SCHANNEL_CRED
inline constexpr DWORD SCHANNEL_CRED_VERSION = 4;
inline constexpr DWORD SP_PROT_TLS1_0_SERVER = 0x40;
inline constexpr DWORD SP_PROT_TLS1_0_CLIENT = 0x80;
inline constexpr DWORD SP_PROT_TLS1_1_SERVER = 0x100;
inline constexpr DWORD SP_PROT_TLS1_1_CLIENT = 0x200;
inline constexpr DWORD SP_PROT_TLS1_2_SERVER = 0x400;
inline constexpr DWORD SP_PROT_TLS1_2_CLIENT = 0x800;
inline constexpr DWORD SCH_CRED_NO_SYSTEM_MAPPER = 0x2;
inline constexpr DWORD SCH_CRED_NO_SERVERNAME_CHECK = 0x4;
inline constexpr DWORD SCH_CRED_MANUAL_CRED_VALIDATION = 0x8;
inline constexpr DWORD SCH_CRED_NO_DEFAULT_CREDS = 0x10;
inline constexpr DWORD SCH_CRED_AUTO_CRED_VALIDATION = 0x20;
inline constexpr DWORD SCH_USE_STRONG_CRYPTO = 0x00400000;

struct SCHANNEL_CRED {
  DWORD dwVersion = SCHANNEL_CRED_VERSION;
  DWORD cCreds = 0;
  crypto::PCCERT_CONTEXT* paCred = nullptr;
  crypto::HCERTSTORE hRootStore = nullptr;
  DWORD cMappers = 0;
  void** aphMappers = nullptr;
  DWORD cSupportedAlgs = 0;
  ALG_ID* palgSupportedAlgs = nullptr;
  DWORD grbitEnabledProtocols = 0;  // 0: TLS 1.0 to 1.2
  DWORD dwMinimumCipherStrength = 0;
  DWORD dwMaximumCipherStrength = 0;
  DWORD dwSessionLifespan = 0;
  DWORD dwFlags = 0;
  DWORD dwCredFormat = 0;
};

// Algorithm identifiers SCHANNEL_CRED may list and connection info names.
// A list restricts each kind it names (key exchange, signature, cipher,
// hash) to the listed members; kinds it leaves out stay unrestricted.
inline constexpr ALG_ID CALG_RSA_SIGN = 0x2400;
inline constexpr ALG_ID CALG_ECDSA = 0x2203;
inline constexpr ALG_ID CALG_RSA_KEYX = 0xA400;
inline constexpr ALG_ID CALG_DH_EPHEM = 0xAA02;
inline constexpr ALG_ID CALG_ECDH_EPHEM = 0xAE06;
inline constexpr ALG_ID CALG_3DES = 0x6603;
inline constexpr ALG_ID CALG_AES_128 = 0x660E;
inline constexpr ALG_ID CALG_AES_256 = 0x6610;
inline constexpr ALG_ID CALG_AES = 0x6611;
inline constexpr ALG_ID CALG_MD5 = 0x8003;
inline constexpr ALG_ID CALG_SHA1 = 0x8004;
inline constexpr ALG_ID CALG_SHA_256 = 0x800C;
inline constexpr ALG_ID CALG_SHA_384 = 0x800D;

// Request flags of InitializeSecurityContextW and the attributes it
// returns (ISC_RET_* share the bits).
inline constexpr ULONG ISC_REQ_REPLAY_DETECT = 0x4;
inline constexpr ULONG ISC_REQ_SEQUENCE_DETECT = 0x8;
inline constexpr ULONG ISC_REQ_CONFIDENTIALITY = 0x10;
inline constexpr ULONG ISC_REQ_ALLOCATE_MEMORY = 0x100;
inline constexpr ULONG ISC_REQ_EXTENDED_ERROR = 0x4000;
inline constexpr ULONG ISC_REQ_STREAM = 0x8000;
inline constexpr ULONG ISC_REQ_MANUAL_CRED_VALIDATION = 0x80000;
inline constexpr ULONG ISC_RET_REPLAY_DETECT = ISC_REQ_REPLAY_DETECT;
inline constexpr ULONG ISC_RET_SEQUENCE_DETECT = ISC_REQ_SEQUENCE_DETECT;
inline constexpr ULONG ISC_RET_CONFIDENTIALITY = ISC_REQ_CONFIDENTIALITY;
inline constexpr ULONG ISC_RET_ALLOCATED_MEMORY = ISC_REQ_ALLOCATE_MEMORY;
inline constexpr ULONG ISC_RET_EXTENDED_ERROR = ISC_REQ_EXTENDED_ERROR;
inline constexpr ULONG ISC_RET_STREAM = ISC_REQ_STREAM;
inline constexpr ULONG ISC_RET_MANUAL_CRED_VALIDATION = ISC_REQ_MANUAL_CRED_VALIDATION;

// Request flags of AcceptSecurityContext and the attributes it returns.
inline constexpr ULONG ASC_REQ_MUTUAL_AUTH = 0x2;  // ask the client for a certificate
inline constexpr ULONG ASC_REQ_REPLAY_DETECT = 0x4;
inline constexpr ULONG ASC_REQ_SEQUENCE_DETECT = 0x8;
inline constexpr ULONG ASC_REQ_CONFIDENTIALITY = 0x10;
inline constexpr ULONG ASC_REQ_ALLOCATE_MEMORY = 0x100;
inline constexpr ULONG ASC_REQ_EXTENDED_ERROR = 0x8000;
inline constexpr ULONG ASC_REQ_STREAM = 0x10000;
inline constexpr ULONG ASC_RET_MUTUAL_AUTH = ASC_REQ_MUTUAL_AUTH;
inline constexpr ULONG ASC_RET_REPLAY_DETECT = ASC_REQ_REPLAY_DETECT;
inline constexpr ULONG ASC_RET_SEQUENCE_DETECT = ASC_REQ_SEQUENCE_DETECT;
inline constexpr ULONG ASC_RET_CONFIDENTIALITY = ASC_REQ_CONFIDENTIALITY;
inline constexpr ULONG ASC_RET_ALLOCATED_MEMORY = ASC_REQ_ALLOCATE_MEMORY;
inline constexpr ULONG ASC_RET_EXTENDED_ERROR = ASC_REQ_EXTENDED_ERROR;
inline constexpr ULONG ASC_RET_STREAM = ASC_REQ_STREAM;

// Client side: with SCH_CRED_MANUAL_CRED_VALIDATION (or
// ISC_REQ_MANUAL_CRED_VALIDATION) the caller judges the server's certificate
// itself; otherwise the handshake checks it by the SSL chain policy of the
// local machine, with the target name unless SCH_CRED_NO_SERVERNAME_CHECK,
// and fails with SEC_E_UNTRUSTED_ROOT, SEC_E_WRONG_PRINCIPAL,
// SEC_E_CERT_EXPIRED or SEC_E_CERT_UNKNOWN. A server asking for a client
// certificate that the credentials lack gives SEC_I_INCOMPLETE_CREDENTIALS
// once under SCH_CRED_NO_DEFAULT_CREDS; calling again with the same input
// goes on without one. Server side: a client certificate is asked for only
// with ASC_REQ_MUTUAL_AUTH, and the caller judges it.
//
// Credentials: pAuthData is a SCHANNEL_CRED of version 4 (null for a client
// without a certificate). Each certificate's private key comes through
// crypto::AcquireCertificatePrivateKey. A server needs one certificate
// (SEC_E_NO_CREDENTIALS); an unknown package gives SEC_E_SECPKG_NOT_FOUND,
// an unknown algorithm identifier or protocol bits naming no TLS version
// SEC_E_ALGORITHM_MISMATCH, a certificate without a usable key
// SEC_E_UNKNOWN_CREDENTIALS.
SECURITY_STATUS AcquireCredentialsHandleW(const wchar_t* principal, const wchar_t* package,
                                          ULONG credential_use, void* logon_id, void* auth_data,
                                          void* get_key_fn, void* get_key_argument,
                                          PCredHandle credential, TimeStamp* expiry);
SECURITY_STATUS FreeCredentialsHandle(PCredHandle credential);

// One step of the client handshake. The first call (context null) makes the
// context in *new_context; later calls pass it as both. Input: a TOKEN
// buffer with the peer's bytes and optionally an EMPTY one that comes back
// as SECBUFFER_EXTRA (bytes after the handshake, which belong to
// DecryptMessage, or to the next call) or SECBUFFER_MISSING. Output: one
// TOKEN buffer, allocated (free with FreeContextBuffer) under
// ISC_REQ_ALLOCATE_MEMORY, else the caller's, which must be large enough
// (SEC_E_INSUFFICIENT_MEMORY keeps the token for the next call). After a
// failure under ISC_REQ_EXTENDED_ERROR the token holds the alert to send.
SECURITY_STATUS InitializeSecurityContextW(PCredHandle credential, PCtxtHandle context,
                                           const wchar_t* target_name, ULONG context_req,
                                           ULONG reserved1, ULONG target_data_rep,
                                           SecBufferDesc* input, ULONG reserved2,
                                           PCtxtHandle new_context, SecBufferDesc* output,
                                           ULONG* context_attr, TimeStamp* expiry);
// The server side of the same exchange.
SECURITY_STATUS AcceptSecurityContext(PCredHandle credential, PCtxtHandle context,
                                      SecBufferDesc* input, ULONG context_req,
                                      ULONG target_data_rep, PCtxtHandle new_context,
                                      SecBufferDesc* output, ULONG* context_attr,
                                      TimeStamp* expiry);
SECURITY_STATUS DeleteSecurityContext(PCtxtHandle context);

// SCHANNEL_SHUTDOWN (a DWORD in one TOKEN buffer): the next handshake call
// on the context, with no input, answers SEC_E_OK with this side's
// close_notify as its token. Records can still be decrypted (until the
// peer's close_notify), no longer encrypted (SEC_E_CONTEXT_EXPIRED).
inline constexpr DWORD SCHANNEL_SHUTDOWN = 1;
SECURITY_STATUS ApplyControlToken(PCtxtHandle context, SecBufferDesc* input);
SECURITY_STATUS FreeContextBuffer(void* buffer);

inline constexpr ULONG SECPKG_ATTR_STREAM_SIZES = 4;
inline constexpr ULONG SECPKG_ATTR_REMOTE_CERT_CONTEXT = 0x53;
inline constexpr ULONG SECPKG_ATTR_CONNECTION_INFO = 0x5A;

struct SecPkgContext_StreamSizes {
  ULONG cbHeader = 0;
  ULONG cbTrailer = 0;
  ULONG cbMaximumMessage = 0;
  ULONG cBuffers = 0;
  ULONG cbBlockSize = 0;
};

struct SecPkgContext_ConnectionInfo {
  DWORD dwProtocol = 0;  // SP_PROT_* of this side
  ALG_ID aiCipher = 0;
  DWORD dwCipherStrength = 0;
  ALG_ID aiHash = 0;
  DWORD dwHashStrength = 0;
  ALG_ID aiExch = 0;
  DWORD dwExchStrength = 0;
};

// SECPKG_ATTR_STREAM_SIZES (SecPkgContext_StreamSizes) and
// SECPKG_ATTR_CONNECTION_INFO once the handshake is done;
// SECPKG_ATTR_REMOTE_CERT_CONTEXT (a PCCERT_CONTEXT the caller frees) whose
// store holds the certificates the peer sent, for CertGetCertificateChain.
SECURITY_STATUS QueryContextAttributesW(PCtxtHandle context, ULONG attribute, void* buffer);

// One record: a STREAM_HEADER, a DATA (at most cbMaximumMessage bytes,
// encrypted in place) and a STREAM_TRAILER buffer of the stream sizes; the
// header and trailer sizes come back as written.
SECURITY_STATUS EncryptMessage(PCtxtHandle context, ULONG qop, SecBufferDesc* message,
                               ULONG sequence);
// One record from the DATA buffer, decrypted in place: on SEC_E_OK the
// buffers become STREAM_HEADER, DATA (the plaintext), STREAM_TRAILER and,
// when bytes follow the record, EXTRA. An incomplete record gives
// SEC_E_INCOMPLETE_MESSAGE with a MISSING buffer; a HelloRequest (client) or
// ClientHello (server) SEC_I_RENEGOTIATE, after which the handshake call
// with empty input goes on; the peer's close_notify SEC_I_CONTEXT_EXPIRED.
SECURITY_STATUS DecryptMessage(PCtxtHandle context, SecBufferDesc* message, ULONG sequence,
                               ULONG* qop);

namespace testing {
// Live credentials, security contexts and allocated output tokens, for
// tests that check nothing leaks.
std::size_t LiveCredentials();
std::size_t LiveSecurityContexts();
std::size_t LiveContextBuffers();
}  // namespace testing

}  // namespace platform::net
