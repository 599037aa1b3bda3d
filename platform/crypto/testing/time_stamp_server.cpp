/*
 * Runs a one-thread HTTP server that stamps signatures for tests. The constructor binds a loopback
 * port and starts Serve, which accepts one connection at a time and passes it to Answer. Answer
 * reads the request and chooses by content type between an RFC 3161 reply and an Authenticode
 * counter-signature; both load the certificate chain and key from disk for the request at hand.
 * The test thread changes the time and the misbehaviour switches through atomics, so a change
 * applies to later stamps without a restart. Exceptions from parsing or signing become a 400
 * answer.
 */
#include "platform/crypto/testing/time_stamp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace platform::crypto::signing_testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Frees the certificates together with the stack, so pointers taken from it with sk_X509_value are
// borrowed and must not outlive it.
struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using X509Stack = std::unique_ptr<STACK_OF(X509), X509StackFree>;

// The PEM file's certificates, in order.
X509Stack LoadChain(const std::filesystem::path& path) {
  // Pushed certificates belong to the stack, which also releases them when a throw below leaves
  // the function.
  X509Stack chain(sk_X509_new_null());
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(path.c_str(), "r"), &BIO_free);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  while (X509* c = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) sk_X509_push(chain.get(), c);
  // Callers take element 0 as the signer without checking, so an empty chain has to stop here.
  if (sk_X509_num(chain.get()) < 1) throw std::runtime_error("no certificate in " + path.string());
  return chain;
}

// A missing file and an unreadable key end in the same exception, which Answer reports to the
// client.
std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> LoadKey(const std::filesystem::path& path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(path.c_str(), "r"), &BIO_free);
  EVP_PKEY* key = in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr;
  if (key == nullptr) throw std::runtime_error("cannot read key " + path.string());
  return {key, &EVP_PKEY_free};
}

// One DER element: its tag and where its content lies.
struct Element {
  std::uint8_t tag = 0;
  // Both positions count from the start of the whole buffer, not from the parent element, so end()
  // is where the next sibling begins.
  std::size_t content = 0;
  std::size_t length = 0;
  std::size_t end() const { return content + length; }
};

// Reads the header at `at` and checks that the content fits the buffer. For 30 82 01 2C at offset
// 0 the length is 0x012C = 300, the content starts at 4 and the end is 304.
std::optional<Element> ReadElement(const Bytes& der, std::size_t at) {
  if (at + 2 > der.size()) return std::nullopt;
  Element e;
  e.tag = der[at];
  std::size_t length = der[at + 1];
  std::size_t header = 2;
  if (length & 0x80) {
    const std::size_t bytes = length & 0x7F;
    // A count of zero is BER's indefinite length, which DER does not allow. Three length bytes at
    // most keep the value below 0x1000000, so the sums cannot overflow.
    if (bytes == 0 || bytes > 3 || at + 2 + bytes > der.size()) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | der[at + 2 + i];
    header += bytes;
  }
  e.content = at + header;
  e.length = length;
  if (e.end() > der.size()) return std::nullopt;
  return e;
}

// The signature value inside an Authenticode time-stamp request:
// SEQUENCE { type OID, SEQUENCE { content type OID, [0] { OCTET STRING } } }.
std::optional<Bytes> AuthenticodeRequestedData(const Bytes& der) {
  // Reading at `content` steps into an element, while reading at `end()` moves on to its next
  // sibling. A wrong tag at one step rejects the whole request.
  auto outer = ReadElement(der, 0);
  if (!outer || outer->tag != 0x30) return std::nullopt;
  auto type = ReadElement(der, outer->content);
  if (!type || type->tag != 0x06) return std::nullopt;
  auto blob = ReadElement(der, type->end());
  if (!blob || blob->tag != 0x30) return std::nullopt;
  auto content_type = ReadElement(der, blob->content);
  if (!content_type || content_type->tag != 0x06) return std::nullopt;
  auto wrapper = ReadElement(der, content_type->end());
  if (!wrapper || wrapper->tag != 0xA0) return std::nullopt;
  auto data = ReadElement(der, wrapper->content);
  if (!data || data->tag != 0x04) return std::nullopt;
  return Bytes(der.begin() + static_cast<std::ptrdiff_t>(data->content),
               der.begin() + static_cast<std::ptrdiff_t>(data->end()));
}

// Blanks and line breaks go first, because the decoder works on groups of four characters. Bad
// input gives an empty result, which the DER reader then refuses.
Bytes Base64Decode(const std::string& text) {
  std::string clean;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) clean.push_back(c);
  }
  Bytes out(clean.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                                static_cast<int>(clean.size()));
  if (n < 0) return {};
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as decoded zero bytes. "QUI=" reports 3 bytes, and taking off
  // one for the '=' leaves the two bytes of "AB".
  for (auto it = clean.rbegin(); it != clean.rend() && *it == '='; ++it) --size;
  out.resize(size);
  return out;
}

// Base64 in lines of 64 characters, as the Authenticode servers answer.
std::string Base64Encode(const Bytes& data) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes. For 50 bytes that is 68 + 1; the resize drops the NUL, and the lines get 64 and 4
  // characters.
  std::string flat(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(flat.data()), data.data(),
                                static_cast<int>(data.size()));
  flat.resize(static_cast<std::size_t>(n));
  std::string out;
  for (std::size_t i = 0; i < flat.size(); i += 64) out += flat.substr(i, 64) + "\r\n";
  return out;
}

// Calls the encoder once with a null pointer for the size and once to write. The encoder advances
// the pointer it is given, hence the separate `p`.
template <class T, int (*Encode)(const T*, unsigned char**)>
Bytes ToDer(T* value) {
  const int size = Encode(value, nullptr);
  if (size <= 0) return {};
  Bytes out(static_cast<std::size_t>(size));
  unsigned char* p = out.data();
  Encode(value, &p);
  return out;
}

// A PKCS #7 signed-data over `data`, its signer info the counter-signature:
// content type data, the signing time and the digest of `data`.
Bytes CounterSign(const Bytes& data, const std::filesystem::path& chain_pem,
                  const std::filesystem::path& key_pem, std::int64_t when, bool undecodable_time) {
  X509Stack chain = LoadChain(chain_pem);
  auto key = LoadKey(key_pem);
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(PKCS7_new(), &PKCS7_free);
  // The type has to be set before the content, since the content is attached to the signed-data
  // structure this creates.
  PKCS7_set_type(p7.get(), NID_pkcs7_signed);
  PKCS7_content_new(p7.get(), NID_pkcs7_data);
  X509* signer = sk_X509_value(chain.get(), 0);
  PKCS7_SIGNER_INFO* si = PKCS7_add_signature(p7.get(), signer, key.get(), EVP_sha256());
  if (si == nullptr) throw std::runtime_error("PKCS7_add_signature failed");
  for (int i = 0; i < sk_X509_num(chain.get()); ++i) PKCS7_add_certificate(p7.get(), sk_X509_value(chain.get(), i));
  // The signature covers the signed attributes, so they must all be in place before
  // PKCS7_dataFinal, which adds the message digest and signs.
  PKCS7_add_signed_attribute(si, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data));
  if (undecodable_time) {
    // A signing time that is already present keeps OpenSSL from adding a valid one of its own. The
    // signer info takes over the string.
    ASN1_OCTET_STRING* text = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(text, reinterpret_cast<const unsigned char*>("yesterday"), 9);
    PKCS7_add_signed_attribute(si, NID_pkcs9_signingTime, V_ASN1_OCTET_STRING, text);
  } else {
    // ASN1_TIME_set picks UTCTime or GeneralizedTime according to the year, so the attribute's
    // type is read from the result.
    ASN1_TIME* time = ASN1_TIME_set(nullptr, static_cast<time_t>(when));
    PKCS7_add_signed_attribute(si, NID_pkcs9_signingTime, time->type, time);
  }
  BIO* bio = PKCS7_dataInit(p7.get(), nullptr);
  if (bio == nullptr) throw std::runtime_error("PKCS7_dataInit failed");
  // Writing through this BIO both stores the content and feeds the digest that PKCS7_dataFinal
  // uses.
  BIO_write(bio, data.data(), static_cast<int>(data.size()));
  const int ok = PKCS7_dataFinal(p7.get(), bio);
  // Freed before the result is checked, so the failure path releases it as well.
  BIO_free_all(bio);
  if (ok != 1) throw std::runtime_error("PKCS7_dataFinal failed");
  return ToDer<PKCS7, i2d_PKCS7>(p7.get());
}

// Replaces the library's clock. `data` points to the int64 registered in Rfc3161Reply, and
// returning 1 reports success.
int StampTime(TS_RESP_CTX*, void* data, long* sec, long* usec) {
  *sec = static_cast<long>(*static_cast<const std::int64_t*>(data));
  *usec = 0;
  return 1;
}

// An RFC 3161 response to the DER request, stamped at `when`.
Bytes Rfc3161Reply(const Bytes& request, const std::filesystem::path& chain_pem,
                   const std::filesystem::path& key_pem, std::int64_t when) {
  X509Stack chain = LoadChain(chain_pem);
  auto key = LoadKey(key_pem);
  std::unique_ptr<TS_RESP_CTX, decltype(&TS_RESP_CTX_free)> ctx(TS_RESP_CTX_new(),
                                                                &TS_RESP_CTX_free);
  // OpenSSL checks here that the certificate may be used for time stamping, so an unfit one fails
  // before any response is made.
  if (TS_RESP_CTX_set_signer_cert(ctx.get(), sk_X509_value(chain.get(), 0)) != 1 ||
      TS_RESP_CTX_set_signer_key(ctx.get(), key.get()) != 1) {
    throw std::runtime_error("the time-stamp signer is not fit for time stamping");
  }
  // These travel in the response when the request asks for certificates.
  TS_RESP_CTX_set_certs(ctx.get(), chain.get());
  std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> policy(
      OBJ_txt2obj("1.3.6.1.4.1.55555.1", 1), &ASN1_OBJECT_free);
  TS_RESP_CTX_set_def_policy(ctx.get(), policy.get());
  // The digests a client may have used for the data it wants stamped; the digest of the response's
  // own signature is set separately below.
  for (const EVP_MD* md : {EVP_sha1(), EVP_sha256(), EVP_sha384(), EVP_sha512()}) {
    TS_RESP_CTX_add_md(ctx.get(), md);
  }
  TS_RESP_CTX_set_signer_digest(ctx.get(), EVP_sha256());
  // A local copy that outlives the create call, during which the callback reads it.
  std::int64_t time = when;
  TS_RESP_CTX_set_time_cb(ctx.get(), &StampTime, &time);
  // The BIO reads the request's memory in place, so `request` must stay alive until the response
  // exists.
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(request.data(), static_cast<int>(request.size())), &BIO_free);
  std::unique_ptr<TS_RESP, decltype(&TS_RESP_free)> response(
      TS_RESP_create_response(ctx.get(), in.get()), &TS_RESP_free);
  if (!response) throw std::runtime_error("TS_RESP_create_response failed");
  return ToDer<TS_RESP, i2d_TS_RESP>(response.get());
}

// send may take just part of the data, so the loop continues from where it stopped. MSG_NOSIGNAL
// turns a closed connection into an error return and not a SIGPIPE that would end the test
// process.
bool SendAll(int socket, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(socket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The value of a header line in lower-cased headers, or empty.
std::string Header(const std::string& headers, const std::string& name) {
  // The leading line break ties the match to the start of a line. The offset adds 3 for CR, LF and
  // the colon, so "expect" skips 9 characters.
  const auto at = headers.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  auto begin = at + name.size() + 3;
  const auto end = headers.find("\r\n", begin);
  while (begin < end && headers[begin] == ' ') ++begin;
  return headers.substr(begin, end - begin);
}

}  // namespace

TimeStampServer::TimeStampServer(const std::filesystem::path& chain_pem,
                                 const std::filesystem::path& key_pem)
    : chain_pem_(chain_pem), key_pem_(key_pem) {
  // Close-on-exec keeps the socket out of the commands that tests start while the server runs.
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port in `address` is zero, so bind picks a free one and getsockname writes it back for
  // port_.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(listener_);
    // A destructor does not run for a constructor that throws, so the socket is closed by hand
    // first.
    throw std::runtime_error("cannot listen on the loopback interface");
  }
  port_ = ntohs(address.sin_port);
  // Started last, when the socket is listening and the port is known. A client may connect at once
  // and waits in the queue until Serve accepts it.
  thread_ = std::thread([this] { Serve(); });
}

// The order matters: the flag ends the loop, shutdown wakes a waiting poll, and join waits for an
// answer in progress. Closing before the join could free the descriptor number while Serve still
// uses it.
TimeStampServer::~TimeStampServer() {
  stop_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

std::string TimeStampServer::Url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

void TimeStampServer::Serve() {
  while (!stop_) {
    pollfd fd{listener_, POLLIN, 0};
    // The 200 ms limit makes the loop look at stop_ regularly even when no client comes.
    if (::poll(&fd, 1, 200) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    Answer(client);
    ::close(client);
  }
}

void TimeStampServer::Answer(int client) {
  std::string received;
  char buffer[4096];
  std::size_t header_end = std::string::npos;
  while (header_end == std::string::npos) {
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    received.append(buffer, static_cast<std::size_t>(n));
    header_end = received.find("\r\n\r\n");
  }
  // Two bytes past header_end keep the last header's line break, which Header needs to find the
  // end of the value. Values are lower-cased too, which suits the comparisons below.
  const std::string headers = Lower(received.substr(0, header_end + 2));
  // A missing header gives an empty string and so a length of 0.
  const std::size_t length = std::strtoul(Header(headers, "content-length").c_str(), nullptr, 10);
  // A client that sends this header may hold back the body until it gets the interim answer, so
  // this has to precede the body loop.
  if (Header(headers, "expect") == "100-continue" &&
      !SendAll(client, "HTTP/1.1 100 Continue\r\n\r\n")) {
    return;
  }
  // The header reads may already have picked up the start of the body.
  std::string body = received.substr(header_end + 4);
  while (body.size() < length) {
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  body.resize(length);

  std::string type, reply;
  // An exception that left the server thread would terminate the whole process.
  try {
    if (Header(headers, "content-type") == "application/timestamp-query") {
      const Bytes der = Rfc3161Reply(Bytes(body.begin(), body.end()), chain_pem_, key_pem_, time_);
      type = "application/timestamp-reply";
      reply.assign(der.begin(), der.end());
    } else {
      auto data = AuthenticodeRequestedData(Base64Decode(body));
      // The check for empty data also makes front() valid in the next line.
      if (!data || data->empty()) throw std::runtime_error("not an Authenticode time-stamp request");
      // Flipping one bit leaves a well-formed counter-signature whose digest belongs to other
      // bytes.
      if (other_data_) data->front() ^= 0x01;
      type = "application/octet-stream";
      reply = Base64Encode(CounterSign(*data, chain_pem_, key_pem_, time_, undecodable_time_));
    }
  } catch (const std::exception& e) {
    const std::string text = e.what();
    SendAll(client, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: " +
                        std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text);
    return;
  }
  // Counted before sending, so a client that has its stamp finds it in Answered(). Rejected
  // requests return earlier.
  ++answered_;
  SendAll(client, "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                      "\r\nContent-Length: " + std::to_string(reply.size()) +
                      "\r\nConnection: close\r\n\r\n" + reply);
}

}  // namespace platform::crypto::signing_testing
