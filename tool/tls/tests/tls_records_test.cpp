#include "tool/tls/tls_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tls {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A ClientHello written out by hand from the record and handshake layouts:
// an ec_point_formats extension first, then server_name "broker.example".
const Bytes kHello = {
    0x16, 0x03, 0x01, 0x00, 0x4c,  // handshake record, 76 bytes
    0x01, 0x00, 0x00, 0x48,        // ClientHello, 72 bytes
    0x03, 0x03,                    // client version
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // random
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0x00,                    // no session id
    0x00, 0x02, 0xc0, 0x2f,  // one cipher suite
    0x01, 0x00,              // null compression
    0x00, 0x1d,              // extensions, 29 bytes
    0x00, 0x0b, 0x00, 0x02, 0x01, 0x00,  // ec_point_formats
    0x00, 0x00, 0x00, 0x13,              // server_name, 19 bytes
    0x00, 0x11,                          // name list, 17 bytes
    0x00, 0x00, 0x0e,                    // host_name, 14 bytes
    'b', 'r', 'o', 'k', 'e', 'r', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'};

TEST(ClientHelloServerName, TheFirstHostNameIsFoundAndEveryShorterCopyGivesNone) {
  ASSERT_EQ(kHello.size(), 5u + 76u);
  EXPECT_EQ(client_hello_server_name(kHello.data(), kHello.size()), "broker.example");
  for (std::size_t cut = 0; cut < kHello.size(); ++cut) {
    const Bytes part(kHello.begin(), kHello.begin() + static_cast<long>(cut));
    EXPECT_EQ(client_hello_server_name(part.data(), part.size()), std::nullopt) << cut;
  }
}

TEST(ClientHelloServerName, OtherRecordsAndLengthsThatOverrunGiveNone) {
  struct Case {
    std::size_t at;
    std::uint8_t value;
  };
  const Case cases[] = {
      {0, 0x17},   // application data, not a handshake
      {4, 0x23},   // record length 35: too short for a ClientHello
      {5, 0x03},   // handshake type 3
      {43, 0x40},  // session id longer than the hello
      {50, 0x20},  // extensions longer than the hello
      {60, 0x40},  // server_name longer than the extensions
      {62, 0x30},  // name list longer than the extension
      {65, 0x20},  // host name longer than the list
  };
  for (const Case& c : cases) {
    Bytes bytes = kHello;
    bytes[c.at] = c.value;
    EXPECT_EQ(client_hello_server_name(bytes.data(), bytes.size()), std::nullopt) << c.at;
  }
  Bytes other_type = kHello;
  other_type[64] = 0x01;  // not a host name: nothing else is listed
  EXPECT_EQ(client_hello_server_name(other_type.data(), other_type.size()), std::nullopt);
}

TEST(RecordsComplete, RecordsOfTheFirstKindMustEndInsideTheBuffer) {
  const Bytes two = {0x16, 0x03, 0x03, 0x00, 0x02, 0xaa, 0xbb,   // handshake, 2 bytes
                     0x16, 0x03, 0x03, 0x00, 0x01, 0xcc};        // handshake, 1 byte
  const Bytes then_other = {0x16, 0x03, 0x03, 0x00, 0x01, 0xaa,  // handshake, whole
                            0x14, 0x03, 0x03, 0x00, 0x40, 0x01}; // change cipher spec, cut
  const Bytes tail = {0x16, 0x03, 0x03, 0x00, 0x01, 0xaa, 0x16, 0x03};
  struct Case {
    Bytes bytes;
    bool complete;
  };
  const Case cases[] = {
      {{}, false},
      {{0x16, 0x03, 0x03, 0x00, 0x00}, false},  // five bytes are never enough
      {two, true},
      {Bytes(two.begin(), two.end() - 1), false},
      {Bytes(two.begin(), two.begin() + 6), false},
      {then_other, true},
      {tail, true},  // a header cut short is left to the package
      {{0x16, 0x03, 0x03, 0xff, 0xff, 0x00}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(records_complete(c.bytes.data(), c.bytes.size()), c.complete)
        << ::testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace tls
