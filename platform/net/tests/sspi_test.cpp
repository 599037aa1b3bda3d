/*
 * Drives the Schannel calls through whole TLS 1.2 connections: credentials, handshake tokens,
 * sealed records, renegotiation and shutdown. The fixture makes one set of certificates for the
 * suite and fills the certificate stores anew for each test. Its helpers remember the handles they
 * create, and teardown frees them and then requires the counts of live objects to be zero. Some
 * tests pass tokens between a client and a server context in memory; others talk over a socket to
 * the openssl command-line tool. Records can flow only once the handshake has ended, since their
 * buffer sizes are asked of the finished context.
 */
#include "platform/net/sspi.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/crypto/certificate_key.h"
#include "platform/crypto/chain.h"
#include "platform/crypto/wintrust.h"
#include "platform/net/testing/tls_loop.h"
#include "platform/net/tests/tls_peer.h"

namespace platform::net {
namespace {

using namespace tls_testing;
namespace crypto = platform::crypto;

constexpr ULONG kClientRequest = 0x8C11C;  // what the product asks for
// Does not ask for a client certificate; tests that want one add ASC_REQ_MUTUAL_AUTH.
constexpr ULONG kServerRequest = 0x1811C;

// A certificate context of the machine's MY store, with its key attached.
class SspiTest : public platform::testing::HostRootTest {
 protected:
  // Runs once for the whole suite, so the tests share the same keys and certificates. The process
  // id in the folder name keeps test processes that run at the same time apart.
  static void SetUpTestSuite() {
    pki_ = new TlsPki(std::filesystem::temp_directory_path() /
                      ("sspi_pki_" + std::to_string(::getpid())));
  }
  static void TearDownTestSuite() {
    // The folder goes first, because its path is read from the object deleted next.
    std::filesystem::remove_all(pki_->folder);
    delete pki_;
  }
  void SetUp() override {
    // The base class comes first: the stores filled below lie under the host root.
    HostRootTest::SetUp();
    crypto::crypto_testing::AddStoreCertificate(L"ROOT", pki_->Der("root"));
    // The issuing CA lies beside the server's certificate, as an imported
    // chain would, so the server sends it along; the peer has it only so.
    crypto::crypto_testing::AddStoreCertificate(L"MY", pki_->Der("issuing"));
  }
  // Frees contexts, then credentials, then certificates, each before what it was made from. The
  // counts are read only after that, so anything a test obtained itself and did not release shows
  // up here as a failure.
  void TearDown() override {
    for (CtxtHandle& h : contexts_) DeleteSecurityContext(&h);
    for (CredHandle& h : credentials_) FreeCredentialsHandle(&h);
    for (auto c : certificates_) crypto::CertFreeCertificateContext(c);
    crypto::crypto_testing::ForgetCertificatePrivateKeys();
    EXPECT_EQ(testing::LiveSecurityContexts(), 0u);
    EXPECT_EQ(testing::LiveCredentials(), 0u);
    EXPECT_EQ(testing::LiveContextBuffers(), 0u);
    EXPECT_EQ(crypto::crypto_testing::LiveCryptObjectCount(), 0u);
    HostRootTest::TearDown();
  }

  // Adds the named certificate to the machine's store and returns its context. The fixture keeps
  // it for teardown, so callers must not free it. With with_key false no private key is attached,
  // which a server credential needs.
  crypto::PCCERT_CONTEXT Certificate(const std::string& name, bool with_key = true) {
    const Bytes der = pki_->Der(name);
    if (with_key) {
      // The key is attached before the certificate is added, so the context returned below already
      // has its key on hand.
      EXPECT_TRUE(crypto::crypto_testing::AttachCertificatePrivateKey(der, pki_->KeyDer(name)));
    }
    crypto::PCCERT_CONTEXT added = tls_testing::AddMachineCertificate(der);
    if (added != nullptr) certificates_.push_back(added);
    return added;
  }

  // Credentials as the product makes them: the client's SCHANNEL_CRED with
  // flags 0x400018 and protocols 0xA80, the server's with 0x400000 and 0x540.
  SECURITY_STATUS Acquire(bool client, crypto::PCCERT_CONTEXT cert, CredHandle* out,
                          DWORD flags = 0, std::vector<ALG_ID> algs = {}) {
    SCHANNEL_CRED cred;
    crypto::PCCERT_CONTEXT certs[1] = {cert};
    // The array always has one slot, which may be null; a count of 0 is what says that there is no
    // certificate.
    cred.cCreds = cert != nullptr ? 1 : 0;
    cred.paCred = certs;
    cred.grbitEnabledProtocols = client ? 0xA80 : 0x540;
    // A flags value of 0 means the default for the side, so a test cannot ask for no flags at all
    // through this helper.
    cred.dwFlags = flags != 0 ? flags : client ? 0x400018 : SCH_USE_STRONG_CRYPTO;
    cred.cSupportedAlgs = static_cast<DWORD>(algs.size());
    // The list, like cred and certs, lives only until this helper returns, while the handle is
    // used long after. The call must therefore take what it needs before it returns.
    cred.palgSupportedAlgs = algs.empty() ? nullptr : algs.data();
    const SECURITY_STATUS s =
        AcquireCredentialsHandleW(nullptr, client ? UNISP_NAME_W : SCHANNEL_NAME_W,
                                  client ? SECPKG_CRED_OUTBOUND : SECPKG_CRED_INBOUND, nullptr,
                                  &cred, nullptr, nullptr, out, nullptr);
    // Only a successful call leaves a handle to free; a refused one must not reach teardown.
    if (s == SEC_E_OK) credentials_.push_back(*out);
    return s;
  }

  using Step = tls_testing::HandshakeResult;
  // Makes one handshake call for either side. Set first only for the call that creates the
  // context; later calls pass the same handle again. A request of 0 stands for the side's usual
  // flags.
  Step Call(bool client, CredHandle* cred, CtxtHandle* ctx, bool first, const Bytes& input,
            const wchar_t* target = L"localhost", ULONG request = 0) {
    if (request == 0) request = client ? kClientRequest : kServerRequest;
    Step step = tls_testing::HandshakeCall(client, cred, ctx, first, input, target, request);
    // Goes by the handle and not the status, because a first call can fail or find its input
    // incomplete and still leave a context that needs deleting.
    if (first && ctx->dwUpper != 0) contexts_.push_back(*ctx);
    return step;
  }

  // Our client and our server, token by token, until both are done.
  void HandshakeInProcess(CredHandle* client_cred, CtxtHandle* client, CredHandle* server_cred,
                          CtxtHandle* server, ULONG server_request = kServerRequest) {
    // The client speaks first, so its opening call has no input and yields the ClientHello.
    Step c = Call(true, client_cred, client, true, {});
    ASSERT_EQ(c.status, SEC_I_CONTINUE_NEEDED);
    // The server's context is created by its first call in the loop and continued by the others.
    bool server_first = true;
    // A full TLS 1.2 handshake ends in the second round: the server answers the hello, the client
    // sends its keys and Finished, the server finishes with its own, and the client then reports
    // SEC_E_OK. The limit of ten stops two sides that never agree.
    for (int round = 0; round < 10; ++round) {
      Step s = Call(false, server_cred, server, server_first, c.token, nullptr, server_request);
      server_first = false;
      ASSERT_TRUE(s.status == SEC_I_CONTINUE_NEEDED || s.status == SEC_E_OK)
          << std::hex << s.status;
      if (s.token.empty()) return;  // nothing left to say
      c = Call(true, client_cred, client, false, s.token);
      ASSERT_TRUE(c.status == SEC_I_CONTINUE_NEEDED || c.status == SEC_E_OK)
          << std::hex << c.status;
      if (c.status == SEC_E_OK && s.status == SEC_E_OK) return;
      if (c.token.empty()) return;
    }
    // A fatal failure leaves only this helper; the calling test goes on with whatever contexts it
    // has.
    FAIL() << "the handshake did not end";
  }

  // Seals one text into a record and returns its bytes. A failure that the caller expects gives an
  // empty result. Each successful call uses up a record number of the context, so records must be
  // decrypted in the order they were made.
  Bytes Encrypt(CtxtHandle* ctx, const std::string& text, SECURITY_STATUS expected = SEC_E_OK) {
    SecPkgContext_StreamSizes sizes;
    EXPECT_EQ(QueryContextAttributesW(ctx, SECPKG_ATTR_STREAM_SIZES, &sizes), SEC_E_OK);
    // Header, text and trailer lie back to back in one block, so after sealing the block is the
    // record as it goes over the wire.
    Bytes record(sizes.cbHeader + text.size() + sizes.cbTrailer);
    std::memcpy(record.data() + sizes.cbHeader, text.data(), text.size());
    SecBuffer b[4] = {
        {sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
        {static_cast<ULONG>(text.size()), SECBUFFER_DATA, record.data() + sizes.cbHeader},
        {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes.cbHeader + text.size()},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
    const SECURITY_STATUS status = EncryptMessage(ctx, 0, &desc, 0);
    EXPECT_EQ(status, expected);
    if (status != SEC_E_OK) return {};
    // The trailer may turn out shorter than its maximum. It lies last, so cutting the end is
    // enough; with a 13-byte header and a 16-byte trailer, "ping" makes 33 bytes.
    record.resize(b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer);
    return record;
  }

  // One DecryptMessage over `bytes`: the plaintext, and the bytes left.
  struct Decrypted {
    SECURITY_STATUS status = 0;
    std::string plain;
    Bytes extra;
    ULONG missing = 0;
  };
  // Takes the bytes by value because decryption writes over them; the caller's copy stays intact
  // and can be handed in again.
  Decrypted Decrypt(CtxtHandle* ctx, Bytes bytes) {
    Decrypted d;
    // One buffer carries the input and three empty ones leave room for the call to describe the
    // header, the plaintext, the trailer and any bytes beyond the record.
    SecBuffer b[4] = {{static_cast<ULONG>(bytes.size()), SECBUFFER_DATA, bytes.data()},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
    d.status = DecryptMessage(ctx, &desc, 0, nullptr);
    for (const SecBuffer& x : b) {
      const auto* p = static_cast<const char*>(x.pvBuffer);
      // The input itself went in as a DATA buffer, so such a buffer counts as plaintext only when
      // the call succeeded.
      if (x.BufferType == SECBUFFER_DATA && d.status == SEC_E_OK) d.plain.assign(p, x.cbBuffer);
      // The buffers point into this function's copy of the input, so their contents are copied out
      // before it ends.
      if (x.BufferType == SECBUFFER_EXTRA) d.extra.assign(p, p + x.cbBuffer);
      if (x.BufferType == SECBUFFER_MISSING) d.missing = x.cbBuffer;
    }
    return d;
  }

  // Handshake over a socket: reads until the context is done; bytes after
  // the handshake stay in `pending`.
  SECURITY_STATUS HandshakeOverWire(bool client, Wire& wire, CredHandle* cred, CtxtHandle* ctx,
                                    bool first, Bytes& pending, ULONG request = 0) {
    // A call with no new input first: after SEC_I_RENEGOTIATE the context
    // has its answer ready.
    bool need_more = false;
    // The limit ends a handshake that never settles. That case and a broken wire both return
    // SEC_E_INTERNAL_ERROR, while a refusal by the context returns its own status.
    for (int round = 0; round < 50; ++round) {
      if (need_more && !wire.Receive(pending)) return SEC_E_INTERNAL_ERROR;
      Step s = Call(client, cred, ctx, first, pending, L"localhost", request);
      first = false;
      // The token is sent before the status is looked at, so an alert that comes with a failure
      // still reaches the peer.
      if (!s.token.empty() && !wire.Send(s.token.data(), s.token.size()))
        return SEC_E_INTERNAL_ERROR;
      // Nothing was consumed, so the bytes stay in `pending` and the next read must add to them.
      if (s.status == SEC_E_INCOMPLETE_MESSAGE) {
        need_more = true;
        continue;
      }
      // The client was asked for a certificate it does not have. The same input goes in again,
      // without a read, and the handshake continues.
      if (s.status == SEC_I_INCOMPLETE_CREDENTIALS) {
        need_more = false;
        continue;
      }
      if (s.status != SEC_E_OK && s.status != SEC_I_CONTINUE_NEEDED) return s.status;
      if (s.rest_type == SECBUFFER_EXTRA) {
        // Only the last rest_size bytes are unread: with 100 bytes pending and 30 left over, the
        // first 70 are dropped.
        pending.erase(pending.begin(), pending.end() - s.rest_size);
      } else {
        pending.clear();
      }
      if (s.status == SEC_E_OK) return SEC_E_OK;
      // Left-over bytes are handled before the next read; waiting for the peer here could block,
      // as it may already have sent all it has to say.
      need_more = pending.empty();
    }
    return SEC_E_INTERNAL_ERROR;
  }

  // Application data from the wire: decrypts record by record; a status
  // other than data ends the read.
  Decrypted ReadOverWire(Wire& wire, CtxtHandle* ctx, Bytes& pending) {
    for (;;) {
      if (!pending.empty()) {
        Decrypted d = Decrypt(ctx, pending);
        // An incomplete record stays in `pending` untouched and falls through to the read below.
        if (d.status != SEC_E_INCOMPLETE_MESSAGE) {
          // Keeps the bytes after the record for the next turn or the next call, since one read
          // may bring several records.
          pending = d.extra;
          // A record that decrypts to no data is passed over; data or another status, such as a
          // renegotiation or a close, goes to the caller.
          if (d.status != SEC_E_OK || !d.plain.empty()) return d;
          continue;
        }
      }
      if (!wire.Receive(pending)) return Decrypted{SEC_E_INTERNAL_ERROR, {}, {}, 0};
    }
  }

  // Shared by all tests of the suite and not changed by them.
  static TlsPki* pki_;
  // Copies of the handles, not the tests' own variables. A test that deletes a context itself must
  // take its entry out, or teardown would delete it twice.
  std::vector<CtxtHandle> contexts_;
  std::vector<CredHandle> credentials_;
  std::vector<crypto::PCCERT_CONTEXT> certificates_;
};

TlsPki* SspiTest::pki_ = nullptr;

TEST_F(SspiTest, ClientAndServerHandshakeTokenByTokenAndExchangeRecords) {
  CredHandle client_cred, server_cred;
  ASSERT_EQ(Acquire(true, Certificate("client"), &client_cred), SEC_E_OK);
  ASSERT_EQ(Acquire(false, Certificate("server"), &server_cred), SEC_E_OK);
  CtxtHandle client, server;
  // With mutual authentication the server asks for the client's certificate, which the end of this
  // test reads back.
  HandshakeInProcess(&client_cred, &client, &server_cred, &server,
                     kServerRequest | ASC_REQ_MUTUAL_AUTH);

  SecPkgContext_StreamSizes sizes;
  ASSERT_EQ(QueryContextAttributesW(&client, SECPKG_ATTR_STREAM_SIZES, &sizes), SEC_E_OK);
  SecPkgContext_ConnectionInfo info;
  ASSERT_EQ(QueryContextAttributesW(&client, SECPKG_ATTR_CONNECTION_INFO, &info), SEC_E_OK);
  EXPECT_EQ(info.dwProtocol, SP_PROT_TLS1_2_CLIENT);
  // The largest plaintext that TLS allows in one record.
  EXPECT_EQ(sizes.cbMaximumMessage, 16384u);
  EXPECT_EQ(sizes.cBuffers, 4u);
  if (info.aiCipher == CALG_AES_256 || info.aiCipher == CALG_AES_128) {
    // Five bytes of record header and eight of nonce; the trailer is the 16-byte GCM tag.
    EXPECT_EQ(sizes.cbHeader, 13u);  // header and explicit GCM nonce
    EXPECT_EQ(sizes.cbTrailer, 16u);
  }

  // The long text leaves five bytes free, so that with "pong " in front it is exactly 16384 bytes,
  // the largest message.
  for (const std::string& text : {std::string("ping"), std::string(16384 - 5, 'x')}) {
    Bytes record = Encrypt(&client, text);
    EXPECT_EQ(record.size(), sizes.cbHeader + text.size() + sizes.cbTrailer);
    Decrypted d = Decrypt(&server, record);
    EXPECT_EQ(d.status, SEC_E_OK);
    EXPECT_EQ(d.plain, text);
    d = Decrypt(&client, Encrypt(&server, "pong " + text));
    EXPECT_EQ(d.plain, "pong " + text);
  }

  // Two records in one read: the first decrypts, the second comes back as EXTRA.
  Bytes both = Encrypt(&server, "one");
  const Bytes second = Encrypt(&server, "two");
  both.insert(both.end(), second.begin(), second.end());
  Decrypted d = Decrypt(&client, both);
  EXPECT_EQ(d.plain, "one");
  EXPECT_EQ(d.extra, second);
  // The returned bytes must be a whole record that decrypts by itself, after the first one.
  EXPECT_EQ(Decrypt(&client, d.extra).plain, "two");

  // Each side sees the other's certificate; the server's carries its chain.
  crypto::PCCERT_CONTEXT peer = nullptr;
  ASSERT_EQ(QueryContextAttributesW(&server, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &peer), SEC_E_OK);
  EXPECT_EQ(Bytes(peer->pbCertEncoded, peer->pbCertEncoded + peer->cbCertEncoded),
            pki_->Der("client"));
  // Each query hands out a context that the caller must free; the fixture does not know of it.
  crypto::CertFreeCertificateContext(peer);
  ASSERT_EQ(QueryContextAttributesW(&client, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &peer), SEC_E_OK);
  EXPECT_EQ(Bytes(peer->pbCertEncoded, peer->pbCertEncoded + peer->cbCertEncoded),
            pki_->Der("server"));
  std::size_t in_store = 0;
  crypto::PCCERT_CONTEXT any = nullptr;
  // The search frees the context passed in as the previous one and ends with null, so the loop
  // leaves nothing to release.
  while ((any = crypto::CertFindCertificateInStore(peer->hCertStore, crypto::X509_ASN_ENCODING, 0,
                                                   crypto::CERT_FIND_ANY, nullptr, any))) {
    ++in_store;
  }
  EXPECT_EQ(in_store, 2u);  // the server's certificate and the issuing CA it sent
  crypto::PCCERT_CHAIN_CONTEXT chain = nullptr;
  // The peer's own store is given as the extra store, so the issuing CA the server sent can link
  // its certificate to the root.
  EXPECT_TRUE(crypto::CertGetCertificateChain(nullptr, peer, nullptr, peer->hCertStore, nullptr, 0,
                                              nullptr, &chain));
  EXPECT_EQ(chain->rgpChain[0]->cElement, 3u);  // server, issuing CA, root (trusted)
  EXPECT_EQ(chain->TrustStatus.dwErrorStatus, 0u);
  // The chain and the peer are freed here because teardown expects no live certificate objects.
  crypto::CertFreeCertificateChain(chain);
  crypto::CertFreeCertificateContext(peer);
}

// The record is cut into the caller's three buffers wherever they lie, the
// trailer buffer shrinking to what the record used; the plaintext of a
// record comes back inside the caller's bytes.
TEST_F(SspiTest, RecordsFillSeparateBuffersAndDecryptInThePlaceTheyLie) {
  CredHandle client_cred, server_cred;
  ASSERT_EQ(Acquire(true, Certificate("client"), &client_cred), SEC_E_OK);
  ASSERT_EQ(Acquire(false, Certificate("server"), &server_cred), SEC_E_OK);
  CtxtHandle client, server;
  HandshakeInProcess(&client_cred, &client, &server_cred, &server, kServerRequest);
  SecPkgContext_StreamSizes sizes;
  ASSERT_EQ(QueryContextAttributesW(&client, SECPKG_ATTR_STREAM_SIZES, &sizes), SEC_E_OK);

  // The smallest message, one of middle size, and the largest that fits in a record.
  for (const std::size_t length : {std::size_t{1}, std::size_t{5000}, std::size_t{16384}}) {
    std::string text(length, '\0');
    for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
    // The buffers are larger than needed and filled with 0xEE, so a write past the used part
    // shows.
    Bytes header(sizes.cbHeader + 7, 0xEE);
    Bytes data(text.begin(), text.end());
    Bytes trailer(sizes.cbTrailer + 40, 0xEE);
    SecBuffer b[4] = {
        {static_cast<ULONG>(header.size()), SECBUFFER_STREAM_HEADER, header.data()},
        {static_cast<ULONG>(data.size()), SECBUFFER_DATA, data.data()},
        {static_cast<ULONG>(trailer.size()), SECBUFFER_STREAM_TRAILER, trailer.data()},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
    ASSERT_EQ(EncryptMessage(&client, 0, &desc, 0), SEC_E_OK) << length;
    EXPECT_EQ(b[0].cbBuffer, sizes.cbHeader);
    EXPECT_EQ(b[1].cbBuffer, length);
    // The sizes query gives only the upper limit of the trailer; the bytes really used come back
    // in the buffer's count.
    ASSERT_LE(b[2].cbBuffer, sizes.cbTrailer);
    EXPECT_EQ(header[sizes.cbHeader], 0xEE);  // past the header: untouched
    EXPECT_EQ(trailer[b[2].cbBuffer], 0xEE);
    // The pieces lie in separate memory and are joined by the returned counts; joining the full
    // buffers would put filler into the record.
    Bytes record(header.begin(), header.begin() + b[0].cbBuffer);
    record.insert(record.end(), data.begin(), data.end());
    record.insert(record.end(), trailer.begin(), trailer.begin() + b[2].cbBuffer);
    EXPECT_EQ(record[0], 23);  // application data
    // Bytes 3 and 4 hold the length of what follows the 5-byte header, high byte first. One byte
    // sealed with GCM gives 8 + 1 + 16 = 25, a record of 30 bytes.
    EXPECT_EQ((std::size_t{record[3]} << 8 | record[4]) + 5, record.size());

    // A second record behind the first shows where the left-over bytes are reported.
    const Bytes next = Encrypt(&client, "next");
    record.insert(record.end(), next.begin(), next.end());
    SecBuffer in[4] = {{static_cast<ULONG>(record.size()), SECBUFFER_DATA, record.data()},
                       {0, SECBUFFER_EMPTY, nullptr},
                       {0, SECBUFFER_EMPTY, nullptr},
                       {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc in_desc{SECBUFFER_VERSION, 4, in};
    ASSERT_EQ(DecryptMessage(&server, &in_desc, 0, nullptr), SEC_E_OK) << length;
    EXPECT_EQ(in[1].BufferType, static_cast<ULONG>(SECBUFFER_DATA));
    // The plaintext is not moved: it starts in the caller's own bytes, right after the header.
    EXPECT_EQ(in[1].pvBuffer, record.data() + sizes.cbHeader);
    EXPECT_EQ(std::string(static_cast<const char*>(in[1].pvBuffer), in[1].cbBuffer), text);
    EXPECT_EQ(in[3].BufferType, static_cast<ULONG>(SECBUFFER_EXTRA));
    EXPECT_EQ(Bytes(static_cast<const std::uint8_t*>(in[3].pvBuffer),
                    static_cast<const std::uint8_t*>(in[3].pvBuffer) + in[3].cbBuffer),
              next);
    // This record has to be read as well, because the server expects the records in order and
    // would refuse the next round's first one.
    EXPECT_EQ(Decrypt(&server, next).plain, "next");
  }
  // A trailer buffer too small for the record is refused before anything is written.
  Bytes header(sizes.cbHeader), data(10, 'x'), trailer(sizes.cbTrailer - 1);
  SecBuffer b[4] = {{static_cast<ULONG>(header.size()), SECBUFFER_STREAM_HEADER, header.data()},
                    {static_cast<ULONG>(data.size()), SECBUFFER_DATA, data.data()},
                    {static_cast<ULONG>(trailer.size()), SECBUFFER_STREAM_TRAILER, trailer.data()},
                    {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
  // The trailer is one byte below the maximum reported for this context.
  EXPECT_EQ(EncryptMessage(&client, 0, &desc, 0), SEC_E_BUFFER_TOO_SMALL);
  // The refused call must not use up a record number, or the server could not read this next
  // record.
  EXPECT_EQ(Decrypt(&server, Encrypt(&client, "still fine")).plain, "still fine");
}

TEST_F(SspiTest, CutHandshakeAndRecordsAreIncompleteUntilWhole) {
  CredHandle client_cred, server_cred;
  ASSERT_EQ(Acquire(true, Certificate("client"), &client_cred), SEC_E_OK);
  ASSERT_EQ(Acquire(false, Certificate("server"), &server_cred), SEC_E_OK);
  CtxtHandle client, server;
  // Made step by step and not with HandshakeInProcess, because each token is cut or extended on
  // its way.
  const Step hello = Call(true, &client_cred, &client, true, {});
  ASSERT_EQ(hello.status, SEC_I_CONTINUE_NEEDED);
  // The server is handed the ClientHello cut at every byte; nothing is consumed.
  Step s =
      Call(false, &server_cred, &server, true, Bytes(hello.token.begin(), hello.token.begin() + 3));
  // Three bytes do not even fill a record header, yet the call creates the server context that the
  // loop below continues with.
  EXPECT_EQ(s.status, SEC_E_INCOMPLETE_MESSAGE);
  for (std::size_t cut = 0; cut < hello.token.size(); ++cut) {
    s = Call(false, &server_cred, &server, false,
             Bytes(hello.token.begin(), hello.token.begin() + cut));
    ASSERT_EQ(s.status, SEC_E_INCOMPLETE_MESSAGE) << cut;
    EXPECT_TRUE(s.token.empty());
    // From five bytes on the record header is complete and tells the length, so the call can say
    // exactly how much is missing.
    if (cut >= 5) {
      EXPECT_EQ(s.rest_type, SECBUFFER_MISSING);
      EXPECT_EQ(s.rest_size, hello.token.size() - cut);
    }
  }
  // The whole hello is accepted after all the cut ones, which shows that the context kept nothing
  // of them.
  s = Call(false, &server_cred, &server, false, hello.token);
  ASSERT_EQ(s.status, SEC_I_CONTINUE_NEEDED);
  // The client hears the server's flight with the first byte of the next
  // (unrelated) data after it: that byte comes back as EXTRA.
  Bytes flight = s.token;
  // 0x17 is the type byte of application data, here the start of a record that has not arrived
  // yet.
  flight.push_back(0x17);
  Step c = Call(true, &client_cred, &client, false, flight);
  ASSERT_EQ(c.status, SEC_I_CONTINUE_NEEDED);
  EXPECT_EQ(c.rest_type, SECBUFFER_EXTRA);
  EXPECT_EQ(c.rest_size, 1u);
  s = Call(false, &server_cred, &server, false, c.token);
  ASSERT_EQ(s.status, SEC_E_OK);
  // The server's Finished and its first record arrive together.
  Bytes finished = s.token;
  // The server may send data as soon as its own side is done, before the client has seen the
  // Finished message.
  const Bytes early = Encrypt(&server, "early data");
  finished.insert(finished.end(), early.begin(), early.end());
  c = Call(true, &client_cred, &client, false, finished);
  ASSERT_EQ(c.status, SEC_E_OK);
  ASSERT_EQ(c.rest_type, SECBUFFER_EXTRA);
  // The handshake call must stop at the end of Finished and leave the data record whole for
  // DecryptMessage.
  ASSERT_EQ(c.rest_size, early.size());
  EXPECT_EQ(Decrypt(&client, early).plain, "early data");

  const Bytes record = Encrypt(&server, "whole record");
  for (std::size_t cut = 0; cut < record.size(); ++cut) {
    Decrypted d = Decrypt(&client, Bytes(record.begin(), record.begin() + cut));
    ASSERT_EQ(d.status, SEC_E_INCOMPLETE_MESSAGE) << cut;
    // Below five bytes only the rest of the header can be asked for: 3 bytes give 2 missing. After
    // that the count runs to the end of the record.
    EXPECT_EQ(d.missing, cut < 5 ? 5 - cut : record.size() - cut) << cut;
  }
  // The same context still reads the record, so the incomplete attempts changed nothing in it.
  EXPECT_EQ(Decrypt(&client, record).plain, "whole record");
}

TEST_F(SspiTest, DamagedInputIsRefused) {
  CredHandle client_cred, server_cred;
  ASSERT_EQ(Acquire(true, Certificate("client"), &client_cred), SEC_E_OK);
  ASSERT_EQ(Acquire(false, Certificate("server"), &server_cred), SEC_E_OK);
  CtxtHandle server;
  // A handshake that is no TLS record.
  const Bytes http = {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'};
  // The first byte, 'G', is no TLS record type, so the input is refused at once and not taken for
  // a record still incomplete.
  EXPECT_EQ(Call(false, &server_cred, &server, true, http).status, SEC_E_INVALID_TOKEN);

  // A new server context is used, since the first one has already failed its handshake.
  CtxtHandle client, server2;
  HandshakeInProcess(&client_cred, &client, &server_cred, &server2);
  // A record header that lies about its type, and a record altered in transit.
  Bytes record = Encrypt(&server2, "secret");
  Bytes bad_header = record;
  bad_header[0] = 0x42;
  // A wrong type byte is reported differently from a record that fails its integrity check below.
  EXPECT_EQ(Decrypt(&client, bad_header).status, SEC_E_ILLEGAL_MESSAGE);
  // One changed bit at the very end is enough, because the record is authenticated as a whole.
  record[record.size() - 1] ^= 0x01;
  EXPECT_EQ(Decrypt(&client, record).status, SEC_E_DECRYPT_FAILURE);
  // The context is done for after a forged record.
  EXPECT_EQ(Decrypt(&client, Encrypt(&server2, "later")).status, SEC_E_DECRYPT_FAILURE);

  // Buffers are used only as declared: too few for a record in place, a
  // data buffer above the maximum message, a short trailer.
  SecBuffer only[1] = {{0, SECBUFFER_DATA, nullptr}};
  SecBufferDesc one{SECBUFFER_VERSION, 1, only};
  // Decryption needs room to describe the parts of a record, and a single buffer has none.
  EXPECT_EQ(DecryptMessage(&server2, &one, 0, nullptr), SEC_E_INVALID_TOKEN);
  // Room for a message one byte above the limit of 16384, with the header and trailer sizes of a
  // GCM suite.
  Bytes big(13 + 16385 + 16);
  SecBuffer b[4] = {{13, SECBUFFER_STREAM_HEADER, big.data()},
                    {16385, SECBUFFER_DATA, big.data() + 13},
                    {16, SECBUFFER_STREAM_TRAILER, big.data() + 13 + 16385},
                    {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc four{SECBUFFER_VERSION, 4, b};
  EXPECT_EQ(EncryptMessage(&server2, 0, &four, 0), SEC_E_INVALID_PARAMETER);
  // Now the message is within the limit, so only the empty trailer can be the reason for the
  // refusal.
  b[1].cbBuffer = 100;
  b[2].cbBuffer = 0;
  EXPECT_EQ(EncryptMessage(&server2, 0, &four, 0), SEC_E_BUFFER_TOO_SMALL);

  // Stale and foreign handles.
  CtxtHandle gone = server2;
  // server2 was the last context recorded. Its entry is removed because the test deletes it here
  // and teardown must not do so again.
  contexts_.pop_back();
  ASSERT_EQ(DeleteSecurityContext(&server2), SEC_E_OK);
  EXPECT_EQ(DeleteSecurityContext(&gone), SEC_E_INVALID_HANDLE);
  EXPECT_EQ(Decrypt(&gone, record).status, SEC_E_INVALID_HANDLE);
  // An address on the stack, which the library never handed out as a context buffer.
  int local = 0;
  EXPECT_EQ(FreeContextBuffer(&local), SEC_E_INVALID_HANDLE);
  // Only half of the handle matches a real credential, which must not be enough to free anything.
  CredHandle forged{client_cred.dwLower + 1000, client_cred.dwUpper};
  EXPECT_EQ(FreeCredentialsHandle(&forged), SEC_E_INVALID_HANDLE);
}

// Without ISC_REQ_ALLOCATE_MEMORY the token goes into the caller's buffer;
// one too small keeps it for the next call.
TEST_F(SspiTest, TokenWaitsForACallerBufferLargeEnough) {
  CredHandle cred;
  ASSERT_EQ(Acquire(true, nullptr, &cred), SEC_E_OK);
  const ULONG request = kClientRequest & ~ISC_REQ_ALLOCATE_MEMORY;
  std::vector<std::uint8_t> buffer(4096);
  // Ten bytes are fewer than any ClientHello needs.
  SecBuffer out[1] = {{10, SECBUFFER_TOKEN, buffer.data()}};
  SecBufferDesc out_desc{SECBUFFER_VERSION, 1, out};
  CtxtHandle ctx;
  ULONG attributes = 0;
  ASSERT_EQ(InitializeSecurityContextW(&cred, nullptr, L"localhost", request, 0, 0, nullptr, 0,
                                       &ctx, &out_desc, &attributes, nullptr),
            SEC_E_INSUFFICIENT_MEMORY);
  // The context exists although the call failed, and it was not made through the fixture's Call,
  // so it is recorded by hand.
  contexts_.push_back(ctx);
  EXPECT_EQ(attributes & ISC_RET_ALLOCATED_MEMORY, 0u);
  // The count is both room and result: it must be set to the full size before the call and holds
  // the token's length after it.
  out[0].cbBuffer = static_cast<ULONG>(buffer.size());
  // No new input is given; the call only has to deliver the token it kept.
  SecBuffer in[1] = {{0, SECBUFFER_TOKEN, nullptr}};
  SecBufferDesc in_desc{SECBUFFER_VERSION, 1, in};
  ASSERT_EQ(InitializeSecurityContextW(&cred, &ctx, L"localhost", request, 0, 0, &in_desc, 0, &ctx,
                                       &out_desc, &attributes, nullptr),
            SEC_I_CONTINUE_NEEDED);
  // More than a bare record header, so a message really follows.
  ASSERT_GT(out[0].cbBuffer, 5u);
  EXPECT_EQ(buffer[0], 22);  // a handshake record: the ClientHello
  EXPECT_EQ(out[0].pvBuffer, buffer.data());
}

TEST_F(SspiTest, CredentialsAreCheckedWhenAcquired) {
  CredHandle h;
  SCHANNEL_CRED cred;
  EXPECT_EQ(AcquireCredentialsHandleW(nullptr, L"Kerberos", SECPKG_CRED_OUTBOUND, nullptr, &cred,
                                      nullptr, nullptr, &h, nullptr),
            SEC_E_SECPKG_NOT_FOUND);
  // A client may do without a certificate, a server may not.
  EXPECT_EQ(Acquire(false, nullptr, &h), SEC_E_NO_CREDENTIALS);
  // A certificate without its private key is refused here and not later in a handshake.
  EXPECT_EQ(Acquire(false, Certificate("root", false), &h), SEC_E_UNKNOWN_CREDENTIALS);
  // An unknown algorithm alone in the list leaves no cipher suite to offer.
  EXPECT_EQ(Acquire(true, nullptr, &h, 0x18, {0x1234}), SEC_E_ALGORITHM_MISMATCH);
  // Only server protocol bits on a client: no version is left.
  cred.grbitEnabledProtocols = SP_PROT_TLS1_2_SERVER;
  EXPECT_EQ(AcquireCredentialsHandleW(nullptr, UNISP_NAME_W, SECPKG_CRED_OUTBOUND, nullptr, &cred,
                                      nullptr, nullptr, &h, nullptr),
            SEC_E_ALGORITHM_MISMATCH);
  // The protocol bits are still the unusable ones from above, so the different error shows that
  // the version is checked before them.
  cred.dwVersion = 3;
  EXPECT_EQ(AcquireCredentialsHandleW(nullptr, UNISP_NAME_W, SECPKG_CRED_OUTBOUND, nullptr, &cred,
                                      nullptr, nullptr, &h, nullptr),
            SEC_E_INVALID_PARAMETER);
}

// Whether the machine's TLS library has a suite of the OpenSSL cipher string
// at all: a library built or configured without one (finite-field DHE is
// dropped by some builds) leaves nothing for a credential that names only it.
bool LibraryOffers(const char* suites) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) return false;
  // The algorithm lists are about suites up to TLS 1.2, so the context is held to that version.
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  // The call returns 1 when the string selects at least one suite and 0 when it selects none.
  const bool offered = SSL_CTX_set_cipher_list(ctx, suites) == 1;
  SSL_CTX_free(ctx);
  return offered;
}

TEST_F(SspiTest, AlgorithmListsChooseTheSuite) {
  struct Case {
    std::vector<ALG_ID> algs;
    ALG_ID cipher;
    ALG_ID hash;
    ALG_ID exchange;
    const char* suites;  // what the library must offer for the list to leave a suite
  };
  // The first list names no key exchange and must end up with ephemeral ECDH; the other two name
  // theirs.
  const Case cases[] = {
      {{CALG_AES_256, CALG_SHA_384}, CALG_AES_256, CALG_SHA_384, CALG_ECDH_EPHEM, "kECDHE+AES256"},
      {{CALG_AES_128, CALG_SHA1, CALG_RSA_KEYX},
       CALG_AES_128,
       CALG_SHA1,
       CALG_RSA_KEYX,
       "kRSA+AES128+SHA1"},
      {{CALG_AES_128, CALG_DH_EPHEM, CALG_SHA_256},
       CALG_AES_128,
       CALG_SHA_256,
       CALG_DH_EPHEM,
       "kDHE+AES128"},
  };
  // Both certificates are added once and used by the credentials of every case.
  crypto::PCCERT_CONTEXT client_cert = Certificate("client");
  crypto::PCCERT_CONTEXT server_cert = Certificate("server");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suites);
    CredHandle client_cred, server_cred;
    if (!LibraryOffers(c.suites)) {
      // No suite of the list is left: the credential is refused, not made
      // to fail its first handshake.
      EXPECT_EQ(Acquire(true, client_cert, &client_cred, 0x18, c.algs), SEC_E_ALGORITHM_MISMATCH);
      continue;
    }
    // 0x18 is the client's usual 0x400018 without SCH_USE_STRONG_CRYPTO. The list is given to the
    // client only, so its offer narrows the choice for both sides.
    ASSERT_EQ(Acquire(true, client_cert, &client_cred, 0x18, c.algs), SEC_E_OK);
    ASSERT_EQ(Acquire(false, server_cert, &server_cred, 0), SEC_E_OK);
    CtxtHandle client, server;
    HandshakeInProcess(&client_cred, &client, &server_cred, &server);
    SecPkgContext_ConnectionInfo info;
    // Asked of the server, which gave no list, so the values show what was really agreed on and
    // not what was requested.
    ASSERT_EQ(QueryContextAttributesW(&server, SECPKG_ATTR_CONNECTION_INFO, &info), SEC_E_OK);
    EXPECT_EQ(info.dwProtocol, SP_PROT_TLS1_2_SERVER);
    EXPECT_EQ(info.aiCipher, c.cipher);
    EXPECT_EQ(info.aiHash, c.hash);
    EXPECT_EQ(info.aiExch, c.exchange);
    EXPECT_EQ(Decrypt(&server, Encrypt(&client, "suite")).plain, "suite");
  }
}

TEST_F(SspiTest, ServerCertificateIsJudgedWithoutManualValidation) {
  crypto::PCCERT_CONTEXT client_cert = Certificate("client");
  crypto::PCCERT_CONTEXT server_cert = Certificate("server");
  struct Case {
    const wchar_t* target;
    bool root_trusted;
    DWORD flags;
    SECURITY_STATUS expected;
  };
  // Name and root are varied separately: a wrong name fails unless the name check is turned off, a
  // missing root fails by itself, and manual validation lets both through.
  const Case cases[] = {
      {L"localhost", true, SCH_USE_STRONG_CRYPTO, SEC_E_OK},
      {L"127.0.0.1", true, SCH_USE_STRONG_CRYPTO, SEC_E_OK},
      {L"elsewhere.example", true, SCH_USE_STRONG_CRYPTO, SEC_E_WRONG_PRINCIPAL},
      {L"elsewhere.example", true, SCH_USE_STRONG_CRYPTO | SCH_CRED_NO_SERVERNAME_CHECK, SEC_E_OK},
      {L"localhost", false, SCH_USE_STRONG_CRYPTO, SEC_E_UNTRUSTED_ROOT},
      {L"localhost", false, SCH_USE_STRONG_CRYPTO | SCH_CRED_MANUAL_CRED_VALIDATION, SEC_E_OK},
      {L"elsewhere.example", false, SCH_USE_STRONG_CRYPTO | SCH_CRED_MANUAL_CRED_VALIDATION,
       SEC_E_OK},
  };
  for (const Case& c : cases) {
    if (!c.root_trusted) {
      // Deletes the machine's trusted roots for this case only; the end of the loop puts the root
      // back.
      std::filesystem::remove_all(host_root() / "certstore" / "LocalMachine" / "ROOT");
    }
    CredHandle client_cred, server_cred;
    ASSERT_EQ(Acquire(true, client_cert, &client_cred, c.flags), SEC_E_OK);
    ASSERT_EQ(Acquire(false, server_cert, &server_cred), SEC_E_OK);
    CtxtHandle client, server;
    // This request is kClientRequest without the bit 0x80000, so manual validation is asked for
    // only through the credential's flags in the table.
    Step hello = Call(true, &client_cred, &client, true, {}, c.target, 0xC11C);
    Step s = Call(false, &server_cred, &server, true, hello.token);
    // The server's certificate comes in this flight, so this is the call that gives the verdict.
    Step last = Call(true, &client_cred, &client, false, s.token, c.target, 0xC11C);
    if (c.expected != SEC_E_OK) {
      EXPECT_EQ(last.status, c.expected) << WideToUtf8(c.target);
      // The refusal travels to the server as an alert (extended error).
      EXPECT_FALSE(last.token.empty());
      EXPECT_NE(Call(false, &server_cred, &server, false, last.token).status, SEC_E_OK);
    } else {
      // An accepted certificate does not end the handshake yet: the client has sent its Finished
      // and waits for the server's. The test stops here and teardown deletes the half-open
      // contexts.
      EXPECT_EQ(last.status, SEC_I_CONTINUE_NEEDED) << WideToUtf8(c.target);
    }
    crypto::crypto_testing::AddStoreCertificate(L"ROOT", pki_->Der("root"));
    // The issuing CA lies beside the server's certificate, as an imported
    // chain would, so the server sends it along; the peer has it only so.
    crypto::crypto_testing::AddStoreCertificate(L"MY", pki_->Der("issuing"));
  }
}

TEST_F(SspiTest, ClientWithoutCertificateHearsOnceThenGoesOnWithout) {
  CredHandle client_cred, server_cred;
  ASSERT_EQ(Acquire(true, nullptr, &client_cred, 0x400018), SEC_E_OK);
  ASSERT_EQ(Acquire(false, Certificate("server"), &server_cred), SEC_E_OK);
  CtxtHandle client, server;
  Step hello = Call(true, &client_cred, &client, true, {});
  // Asks for a client certificate, but the server must still accept a client that has none.
  Step s = Call(false, &server_cred, &server, true, hello.token, nullptr,
                kServerRequest | ASC_REQ_MUTUAL_AUTH);
  ASSERT_EQ(s.status, SEC_I_CONTINUE_NEEDED);
  Step c = Call(true, &client_cred, &client, false, s.token);
  ASSERT_EQ(c.status, SEC_I_INCOMPLETE_CREDENTIALS);
  // This status is only a notice: nothing is sent and nothing is consumed, so the caller can
  // repeat the call.
  EXPECT_TRUE(c.token.empty());
  c = Call(true, &client_cred, &client, false, s.token);  // the same input again
  ASSERT_EQ(c.status, SEC_I_CONTINUE_NEEDED);
  s = Call(false, &server_cred, &server, false, c.token, nullptr,
           kServerRequest | ASC_REQ_MUTUAL_AUTH);
  ASSERT_EQ(s.status, SEC_E_OK);
  // The notice comes once; from here on the handshake runs as usual.
  ASSERT_EQ(Call(true, &client_cred, &client, false, s.token).status, SEC_E_OK);
  crypto::PCCERT_CONTEXT peer = nullptr;
  // Having no peer certificate is reported as an error, so there is no context to free.
  EXPECT_EQ(QueryContextAttributesW(&server, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &peer),
            SEC_E_NO_CREDENTIALS);
  EXPECT_EQ(Decrypt(&server, Encrypt(&client, "anonymous")).plain, "anonymous");
}

TEST_F(SspiTest, SslPolicyJudgesNamesAndUsage) {
  // The chains below are built with no extra store, so the issuing CA has to be found among the
  // machine's own.
  crypto::crypto_testing::AddStoreCertificate(L"CA", pki_->Der("issuing"));
  struct Case {
    const char* cert;
    DWORD auth;
    const wchar_t* name;
    DWORD checks;
    LONG expected;
  };
  // Host names match without regard to case, an IP address can match too, and a null name skips
  // the name check. A name below localhost does not match it. Each IGNORE flag lifts just its own
  // check.
  const Case cases[] = {
      {"server", crypto::AUTHTYPE_SERVER, L"localhost", 0, 0},
      {"server", crypto::AUTHTYPE_SERVER, L"LocalHost", 0, 0},
      {"server", crypto::AUTHTYPE_SERVER, L"127.0.0.1", 0, 0},
      {"server", crypto::AUTHTYPE_SERVER, nullptr, 0, 0},
      {"server", crypto::AUTHTYPE_SERVER, L"host.localhost", 0, crypto::CERT_E_CN_NO_MATCH},
      {"server", crypto::AUTHTYPE_SERVER, L"10.0.0.1", 0, crypto::CERT_E_CN_NO_MATCH},
      {"server", crypto::AUTHTYPE_SERVER, L"other", crypto::SECURITY_FLAG_IGNORE_CERT_CN_INVALID,
       0},
      {"server", crypto::AUTHTYPE_CLIENT, nullptr, 0, crypto::CERT_E_WRONG_USAGE},
      {"client", crypto::AUTHTYPE_CLIENT, nullptr, 0, 0},
      {"client", crypto::AUTHTYPE_SERVER, L"ovl", 0, crypto::CERT_E_WRONG_USAGE},
      {"client", crypto::AUTHTYPE_SERVER, L"ovl", crypto::SECURITY_FLAG_IGNORE_WRONG_USAGE, 0},
      // No extended usage at all serves every usage; the name still counts.
      {"issuing", crypto::AUTHTYPE_SERVER, nullptr, 0, 0},
      {"issuing", crypto::AUTHTYPE_SERVER, L"localhost", 0, crypto::CERT_E_CN_NO_MATCH},
  };
  for (const Case& c : cases) {
    // The policy looks at the certificate alone, so no private key is attached.
    crypto::PCCERT_CONTEXT cert = Certificate(c.cert, false);
    crypto::PCCERT_CHAIN_CONTEXT chain = nullptr;
    ASSERT_TRUE(crypto::CertGetCertificateChain(nullptr, cert, nullptr, nullptr, nullptr, 0,
                                                nullptr, &chain));
    crypto::SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra;
    extra.dwAuthType = c.auth;
    extra.fdwChecks = c.checks;
    extra.pwszServerName = c.name;
    crypto::CERT_CHAIN_POLICY_PARA para;
    para.pvExtraPolicyPara = &extra;
    crypto::CERT_CHAIN_POLICY_STATUS status;
    // The return value says only that the policy could be evaluated. The verdict is in dwError, so
    // a refused certificate still gives true here.
    ASSERT_TRUE(crypto::CertVerifyCertificateChainPolicy(crypto::CERT_CHAIN_POLICY_SSL, chain,
                                                         &para, &status));
    EXPECT_EQ(static_cast<LONG>(status.dwError), c.expected)
        << c.cert << " " << (c.name ? WideToUtf8(c.name) : "-");
    // Freed inside the loop, since each case builds a chain of its own; the certificate stays with
    // the fixture.
    crypto::CertFreeCertificateChain(chain);
  }
  // Without the extra parameters: a server certificate, no name check; a
  // chain that reaches no trusted root is refused.
  std::filesystem::remove_all(host_root() / "certstore" / "LocalMachine" / "ROOT");
  crypto::PCCERT_CHAIN_CONTEXT chain = nullptr;
  ASSERT_TRUE(crypto::CertGetCertificateChain(nullptr, Certificate("server", false), nullptr,
                                              nullptr, nullptr, 0, nullptr, &chain));
  crypto::CERT_CHAIN_POLICY_STATUS status;
  ASSERT_TRUE(crypto::CertVerifyCertificateChainPolicy(crypto::CERT_CHAIN_POLICY_SSL, chain,
                                                       nullptr, &status));
  EXPECT_EQ(static_cast<LONG>(status.dwError), crypto::CERT_E_CHAINING);
  crypto::CertFreeCertificateChain(chain);
}

// Our client against openssl s_server: TLS 1.2, a client certificate the
// server demands (-Verify), data both ways, the server's renegotiation and
// its close_notify.
TEST_F(SspiTest, ClientTalksToOpensslServer) {
  CredHandle cred;
  ASSERT_EQ(Acquire(true, Certificate("client"), &cred), SEC_E_OK);
  // Port 0 lets the system pick a free port, so tests can run side by side; s_server prints the
  // one it got.
  OpensslPeer server({"s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-tls1_2", "-cert",
                      pki_->Path("server.pem"), "-key", pki_->Path("server.key"), "-cert_chain",
                      pki_->Path("issuing.pem"), "-Verify", "2", "-CAfile",
                      pki_->Path("root.pem")});
  const auto accept = server.WaitFor("ACCEPT");
  ASSERT_TRUE(accept) << server.log();
  const auto port = static_cast<std::uint16_t>(std::stoi(accept->substr(accept->rfind(':') + 1)));
  Wire wire(Wire::Connect(port));
  CtxtHandle ctx;
  Bytes pending;
  ASSERT_EQ(HandshakeOverWire(true, wire, &cred, &ctx, true, pending), SEC_E_OK) << server.log();
  // The peer is another process and its output comes late, so the test waits for this line before
  // it searches the log.
  ASSERT_TRUE(server.WaitFor("CIPHER is")) << server.log();
  EXPECT_NE(server.log().find("subject=CN = ovl"), std::string::npos) << server.log();

  const Bytes hello = Encrypt(&ctx, "hello from sspi\n");
  ASSERT_TRUE(wire.Send(hello.data(), hello.size()));
  ASSERT_TRUE(server.WaitFor("hello from sspi")) << server.log();
  server.Type("hello from s_server");
  Decrypted d = ReadOverWire(wire, &ctx, pending);
  // Type adds the line end that s_server forwards with the text.
  EXPECT_EQ(d.plain, "hello from s_server\n");

  // The server asks for a new handshake; the client answers it and goes on.
  server.Type("R");
  d = ReadOverWire(wire, &ctx, pending);
  // The server's request arrives as a sealed record, so it is DecryptMessage that reports it, in
  // place of data.
  ASSERT_EQ(d.status, SEC_I_RENEGOTIATE) << server.log();
  // The same context is continued, hence first is false. Its first call makes the answer without
  // waiting for input.
  ASSERT_EQ(HandshakeOverWire(true, wire, &cred, &ctx, false, pending), SEC_E_OK) << server.log();
  const Bytes after = Encrypt(&ctx, "after renegotiation\n");
  ASSERT_TRUE(wire.Send(after.data(), after.size()));
  // The records are now sealed with the new keys, which the server must have switched to as well.
  ASSERT_TRUE(server.WaitFor("after renegotiation")) << server.log();

  // s_server's own "Q" only drops the connection; it answers our
  // close_notify with its own.
  DWORD shutdown = SCHANNEL_SHUTDOWN;
  SecBuffer control[1] = {{sizeof(shutdown), SECBUFFER_TOKEN, &shutdown}};
  SecBufferDesc control_desc{SECBUFFER_VERSION, 1, control};
  // This only marks the context as closing; the alert itself comes out of the next handshake call.
  ASSERT_EQ(ApplyControlToken(&ctx, &control_desc), SEC_E_OK);
  const Step close = Call(true, &cred, &ctx, false, {});
  ASSERT_EQ(close.status, SEC_E_OK);
  // Five bytes of header, eight of nonce, two for the alert and sixteen for the tag make 31.
  ASSERT_EQ(close.token.size(), 5u + 8u + 2u + 16u);  // one alert record sealed with GCM
  // 21 is the record type of an alert.
  EXPECT_EQ(close.token[0], 21);
  ASSERT_TRUE(wire.Send(close.token.data(), close.token.size()));
  // After its own close the context may not send any more data, but it must still be able to read
  // the peer's answer.
  EXPECT_EQ(Encrypt(&ctx, "too late", SEC_E_CONTEXT_EXPIRED), Bytes());
  d = ReadOverWire(wire, &ctx, pending);
  EXPECT_EQ(d.status, SEC_I_CONTEXT_EXPIRED) << server.log();
  // Once the peer has closed too, the context reports that it has expired whatever bytes it is
  // given.
  EXPECT_EQ(Decrypt(&ctx, Bytes(5, 0)).status, SEC_E_CONTEXT_EXPIRED);
  // With -naccept 1 the server ends by itself after this one connection.
  server.Wait();
}

// Our server against openssl s_client: a client certificate asked for
// (mutual authentication), data both ways, the client's renegotiation and
// its close_notify.
TEST_F(SspiTest, ServerTalksToOpensslClient) {
  CredHandle cred;
  crypto::crypto_testing::AddStoreCertificate(L"CA", pki_->Der("issuing"));
  ASSERT_EQ(Acquire(false, Certificate("server"), &cred), SEC_E_OK);
  // Listens before the client process starts, so its connection cannot come too early.
  Listener listener;
  OpensslPeer client({"s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port()),
                      "-tls1_2", "-servername", "localhost", "-cert", pki_->Path("client.pem"),
                      "-key", pki_->Path("client.key"), "-CAfile", pki_->Path("root.pem"),
                      "-verify_return_error"});
  Wire wire(listener.Accept());
  CtxtHandle ctx;
  Bytes pending;
  const ULONG request = kServerRequest | ASC_REQ_MUTUAL_AUTH;
  // A server has nothing to say before the ClientHello, and HandshakeOverWire starts with a call
  // and not with a read, so the first bytes are fetched here.
  ASSERT_TRUE(wire.Receive(pending));
  ASSERT_EQ(HandshakeOverWire(false, wire, &cred, &ctx, true, pending, request), SEC_E_OK)
      << client.log();
  // The client prints code 0 only when the certificate chain it got leads to its root.py; the
  // issuing CA must therefore have been sent along.
  ASSERT_TRUE(client.WaitFor("Verify return code: 0")) << client.log();
  crypto::PCCERT_CONTEXT peer = nullptr;
  ASSERT_EQ(QueryContextAttributesW(&ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &peer), SEC_E_OK);
  EXPECT_EQ(Bytes(peer->pbCertEncoded, peer->pbCertEncoded + peer->cbCertEncoded),
            pki_->Der("client"));
  // Freed before the data exchange; the context does not need the caller's reference.
  crypto::CertFreeCertificateContext(peer);

  client.Type("hello from s_client");
  Decrypted d = ReadOverWire(wire, &ctx, pending);
  EXPECT_EQ(d.plain, "hello from s_client\n");
  const Bytes hello = Encrypt(&ctx, "hello from sspi\n");
  ASSERT_TRUE(wire.Send(hello.data(), hello.size()));
  ASSERT_TRUE(client.WaitFor("hello from sspi")) << client.log();

  client.Type("R");
  d = ReadOverWire(wire, &ctx, pending);
  // The client's new ClientHello comes sealed under the current keys and is first seen while
  // reading data.
  ASSERT_EQ(d.status, SEC_I_RENEGOTIATE) << client.log();
  // The request flags are given again, so the client certificate is asked for in the new handshake
  // too.
  ASSERT_EQ(HandshakeOverWire(false, wire, &cred, &ctx, false, pending, request), SEC_E_OK)
      << client.log();
  client.Type("after renegotiation");
  d = ReadOverWire(wire, &ctx, pending);
  // Data typed after the renegotiation proves that both sides changed to the same new keys.
  EXPECT_EQ(d.plain, "after renegotiation\n");

  client.Type("Q");
  d = ReadOverWire(wire, &ctx, pending);
  // "Q" makes s_client close with a close_notify, which must be reported as the end of the
  // connection and not as a broken wire.
  EXPECT_EQ(d.status, SEC_I_CONTEXT_EXPIRED) << client.log();
  client.Wait();
}

}  // namespace
}  // namespace platform::net
