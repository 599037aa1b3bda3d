/*
 * Runs a DTLS client session with OpenSSL over a UDP socket that the caller connected and still
 * owns. OpenSSL reaches the socket through a custom BIO, whose callbacks lead back to SendDatagram
 * and ReceiveDatagram; these keep hard failures in socket_error_. The receiver's certificate is
 * judged by the Windows chain engine through CheckReceiver. Handshake must succeed before Open and
 * Write are used, and the session must be destroyed before the socket is closed.
 */
#include "velta/telemetry/producers/syslog/syslog_dtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "platform/crypto/cert_store.h"
#include "platform/crypto/certificate_key.h"
#include "velta/detail/settings_log.h"
#include "velta/telemetry/producers/syslog/syslog_connection.h"

namespace VELTA::BL::Syslog {

namespace net = platform::net;
namespace crypto = platform::crypto;

namespace {

// Handshake flights are cut to datagrams of this size; a message record
// may be larger (the network's fragmentation carries it).
constexpr long kLinkMtu = 1400;

// The BIO over the socket layer's UDP socket: a write is one datagram, a
// read takes one.
int BioWrite(BIO* bio, const char* data, int size) {
  auto* session = static_cast<DatagramTls*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const int sent = session->SendDatagram(data, size);
  if (sent < 0 && net::WSAGetLastError() == platform::WSAEWOULDBLOCK) BIO_set_retry_write(bio);
  return sent;
}

// The retry flag makes SSL_get_error answer SSL_ERROR_WANT_READ when no datagram is waiting.
// Handshake and Open rely on that to tell an idle socket from a failed one.
int BioRead(BIO* bio, char* data, int size) {
  auto* session = static_cast<DatagramTls*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const int got = session->ReceiveDatagram(data, size);
  if (got < 0 && net::WSAGetLastError() == platform::WSAEWOULDBLOCK) BIO_set_retry_read(bio);
  return got;
}

// OpenSSL flushes after a handshake flight and takes 0 for a failure, so the flush must answer 1
// although nothing is buffered.
long BioControl(BIO*, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      return 48;  // IPv6 and UDP headers, the larger of the two families
    default:
      return 0;
  }
}

BIO_METHOD* DatagramMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "syslog datagram");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioControl);
    return m;
  }();
  return method;
}

// The receiver's chain as a context whose memory store holds the rest of
// what it sent, for the chain engine of the local machine.
crypto::PCCERT_CONTEXT PeerContext(X509* leaf, STACK_OF(X509) * rest) {
  crypto::HCERTSTORE store =
      crypto::CertOpenStore(crypto::CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (store == nullptr) return nullptr;
  auto add = [store](X509* cert, crypto::PCCERT_CONTEXT* added) {
    unsigned char* der = nullptr;
    const int size = i2d_X509(cert, &der);
    if (size <= 0) return;
    // The chain OpenSSL hands over may contain the leaf again; USE_EXISTING then keeps the entry
    // already stored. If the leaf cannot be added, `context` stays null and CheckReceiver refuses
    // the receiver.
    crypto::CertAddEncodedCertificateToStore(store, crypto::X509_ASN_ENCODING, der,
                                             static_cast<DWORD>(size),
                                             crypto::CERT_STORE_ADD_USE_EXISTING, added);
    OPENSSL_free(der);
  };
  crypto::PCCERT_CONTEXT context = nullptr;
  add(leaf, &context);
  for (int i = 0; rest != nullptr && i < sk_X509_num(rest); ++i)
    add(sk_X509_value(rest, i), nullptr);
  // With flag 0 the store lives on until the contexts taken from it are freed, so the caller can
  // still search the result's hCertStore.
  crypto::CertCloseStore(store, 0);
  return context;
}

// OpenSSL's own chain check is replaced by the local machine's.
int CheckReceiver(X509_STORE_CTX* store, void* argument) {
  const auto* name = static_cast<const std::wstring*>(argument);
  crypto::PCCERT_CONTEXT peer =
      PeerContext(X509_STORE_CTX_get0_cert(store), X509_STORE_CTX_get0_untrusted(store));
  if (peer == nullptr) {
    VELTA_BL_LOG(200) << "SyslogMessageProducer: the receiver sent no usable certificate";
    return 0;
  }
  const bool accepted = ReceiverCertificateAcceptable(*name, peer);
  crypto::CertFreeCertificateContext(peer);
  return accepted ? 1 : 0;
}

}  // namespace

DatagramTls::DatagramTls(net::SOCKET socket, std::wstring name, crypto::PCCERT_CONTEXT client)
    : socket_(socket), name_(std::move(name)) {
  readable_ = net::WSACreateEvent();
  // WSAEventSelect also makes the socket non-blocking. Without that, the reads in Handshake and
  // Open would hang once no datagram is left.
  if (readable_ == nullptr || net::WSAEventSelect(socket_, readable_, net::FD_READ) != 0)
    throw std::runtime_error("the syslog socket cannot wait for datagrams");
  context_ = SSL_CTX_new(DTLS_client_method());
  if (context_ == nullptr) throw std::runtime_error("no DTLS context: " + Failure(0));
  SSL_CTX_set_min_proto_version(context_, DTLS1_2_VERSION);
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  // The callback gets a pointer to name_ itself, so the member must stay in place as long as the
  // context is used.
  SSL_CTX_set_cert_verify_callback(context_, CheckReceiver, const_cast<std::wstring*>(&name_));
  // A client certificate that cannot be loaded is logged and the handshake goes on without it. The
  // context takes its own references, so both objects are freed here either way.
  if (client != nullptr) {
    const unsigned char* der = client->pbCertEncoded;
    X509* certificate = d2i_X509(nullptr, &der, client->cbCertEncoded);
    EVP_PKEY* key = crypto::AcquireCertificatePrivateKey(client);
    if (certificate == nullptr || key == nullptr ||
        SSL_CTX_use_certificate(context_, certificate) != 1 ||
        SSL_CTX_use_PrivateKey(context_, key) != 1) {
      VELTA_BL_LOG(300) << "SyslogMessageProducer: the client certificate is not presented over "
                           "DTLS: "
                        << Failure(0);
    }
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
  ssl_ = SSL_new(context_);
  BIO* bio = ssl_ != nullptr ? BIO_new(DatagramMethod()) : nullptr;
  if (bio == nullptr) throw std::runtime_error("no DTLS session: " + Failure(0));
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  // Passing one BIO for both directions hands over a single reference, which SSL_free releases.
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
  // The BIO cannot answer an MTU query, so the size is fixed here: 1400 less the 48 bytes
  // BioControl reports leaves 1352 for DTLS.
  DTLS_set_link_mtu(ssl_, kLinkMtu);
  // The name the receiver may choose its certificate by (not for an address).
  std::string host(name_.begin(), name_.end());
  // An IPv4 address has no letter, but an IPv6 address may hold hexadecimal ones, so the colon is
  // tested as well.
  if (std::none_of(host.begin(), host.end(), [](char c) { return c == ':'; }) &&
      std::any_of(host.begin(), host.end(),
                  [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
    SSL_set_tlsext_host_name(ssl_, host.c_str());
  SSL_set_connect_state(ssl_);
}

DatagramTls::~DatagramTls() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (context_ != nullptr) SSL_CTX_free(context_);
  if (readable_ != nullptr) {
    // The event is detached from the socket before it is closed, which needs a socket handle that
    // is still valid.
    net::WSAEventSelect(socket_, nullptr, 0);
    net::WSACloseEvent(readable_);
  }
}

std::string DatagramTls::Failure(int result) {
  std::string text;
  if (ssl_ != nullptr && result <= 0) {
    // SSL_get_error looks at the error queue, so it has to run before the loop below empties it.
    const int code = SSL_get_error(ssl_, result);
    if (code == SSL_ERROR_ZERO_RETURN) text = "the receiver closed the session";
  }
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(e, line, sizeof line);
    if (!text.empty()) text += "; ";
    text += line;
  }
  if (socket_error_ != 0) {
    if (!text.empty()) text += "; ";
    text += "socket error " + std::to_string(socket_error_);
  }
  return text.empty() ? "no reason given" : text;
}

int DatagramTls::SendDatagram(const char* data, int size) {
  const int sent = net::send(socket_, data, size, 0);
  if (sent < 0 && net::WSAGetLastError() != platform::WSAEWOULDBLOCK)
    socket_error_ = net::WSAGetLastError();
  return sent;
}

int DatagramTls::ReceiveDatagram(char* data, int size) {
  const int got = net::recv(socket_, data, size, 0);
  if (got < 0 && net::WSAGetLastError() != platform::WSAEWOULDBLOCK)
    socket_error_ = net::WSAGetLastError();
  return got;
}

bool DatagramTls::WaitReadable(std::uint32_t wait_ms) {
  const DWORD waited = net::WSAWaitForMultipleEvents(1, &readable_, false, wait_ms, false);
  net::WSANETWORKEVENTS events{};
  // Enumerating the events also resets readable_; otherwise the next wait would return at once. It
  // runs after a time-out too, which loses no data because Handshake reads again on the next turn.
  net::WSAEnumNetworkEvents(socket_, readable_, &events);
  return waited == net::WSA_WAIT_EVENT_0;
}

void DatagramTls::Handshake(std::uint32_t timeout_ms) {
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) break;
    if (SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ || socket_error_ != 0)
      throw std::runtime_error("DTLS handshake with the syslog server failed: " + Failure(result));
    const auto now = clock::now();
    if (now >= until) throw std::runtime_error("DTLS handshake with the syslog server timed out");
    // Sleeps until the deadline or OpenSSL's retransmission timer, whichever is sooner. With a
    // time-out of 2500 ms and a timer of 1000 ms, the first wait is 1000 ms and the flight is sent
    // again; the timer doubles to 2000 ms, so the second wait is the remaining 1500 ms.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    timeval next{};
    if (DTLSv1_get_timeout(ssl_, &next) == 1)
      wait = std::min(wait, std::chrono::milliseconds(next.tv_sec * 1000 + next.tv_usec / 1000));
    if (!WaitReadable(static_cast<std::uint32_t>(wait.count())) && DTLSv1_handle_timeout(ssl_) < 0)
      throw std::runtime_error("DTLS handshake with the syslog server failed: " + Failure(-1));
  }
  VELTA_BL_LOG(400) << "SyslogMessageProducer: DTLS session established: " << SSL_get_version(ssl_)
                    << ", " << SSL_get_cipher_name(ssl_);
}

bool DatagramTls::Open() {
  if (closed_) return false;
  // Whatever the receiver sent since: an alert ends the session, other
  // records carry nothing for a sender.
  std::array<char, 4096> discard;
  for (;;) {
    const int got = SSL_read(ssl_, discard.data(), static_cast<int>(discard.size()));
    if (got > 0) continue;
    const int code = SSL_get_error(ssl_, got);
    // WANT_READ without a socket error means that everything received has been consumed and the
    // session still stands.
    if (code == SSL_ERROR_WANT_READ && socket_error_ == 0) break;
    VELTA_BL_LOG(300) << "SyslogMessageProducer: the DTLS session ended: " << Failure(got);
    closed_ = true;
    break;
  }
  // Errors left in the queue would distort the next SSL_get_error on this thread.
  ERR_clear_error();
  return !closed_;
}

void DatagramTls::Write(const std::string& frame) {
  const int written = SSL_write(ssl_, frame.data(), static_cast<int>(frame.size()));
  // Anything but a complete write, would-block included, ends the session; Open then answers false
  // and Connection has to build a new one.
  if (written != static_cast<int>(frame.size())) {
    closed_ = true;
    throw std::runtime_error("DTLS write to the syslog server failed: " + Failure(written));
  }
}

void DatagramTls::Shutdown() {
  // Sends the closing alert without waiting for the receiver's. An unfinished handshake has no
  // session to close, and closed_ keeps a second call from sending another alert.
  if (!closed_ && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
  ERR_clear_error();
  closed_ = true;
}

}  // namespace VELTA::BL::Syslog
