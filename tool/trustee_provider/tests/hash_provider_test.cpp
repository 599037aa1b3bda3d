/*
 * Runs the same checks over both algorithm_provider implementations and compares their results
 * with the openssl and sha256sum command-line tools, so that no expected digest of random data is
 * stored. A file written under drive_c() is opened by the provider as C:\name and by the tools
 * through its host path. HashProviderTest is instantiated once per Kind, and its tests read the
 * library's call and object counters to prove that nothing was called or left open.
 * HashProviderChoiceTest covers get_hash_provider, which keeps its choice until
 * reset_hash_provider, and the loading of the OpenSSL library. Both fixtures must undo their
 * injected failures in TearDown, as these belong to no provider object.
 */
#include "tool/trustee_provider/hash_provider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>

#include "platform/base/error.h"
#include "platform/base/os_identity.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/fs/file_handle.h"
#include "platform/module/bcrypt.h"
#include "platform/module/crypto_ssl.h"
#include "platform/module/module.h"
#include "platform/security/thread_token.h"
#include "tool/system/error.h"
#include "tool/trustee_provider/bcrypt_crypto_provider.h"
#include "tool/trustee_provider/file_hashing.h"
#include "tool/trustee_provider/openssl_crypto_provider.h"
#include "tool/trustee_provider/tests/log_capture.h"

namespace tool::crypt {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Collects the command's standard output. The exit status is not looked at, so a tool that cannot
// run shows up as an empty text and then as a failed comparison.
std::string Run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ::pclose(pipe);
  return out;
}

// The cast to unsigned char comes first because toupper is undefined for a negative char.
std::wstring Upper(const std::string& hex) {
  std::wstring out;
  for (char c : hex)
    out.push_back(static_cast<wchar_t>(std::toupper(static_cast<unsigned char>(c))));
  return out;
}

// The first word of a peer's output, upper-cased: the digest.
std::wstring PeerDigest(const std::string& command) {
  // Both tools print the digest, a space and then the file name. With empty output find_first_of
  // gives npos, and substr then returns an empty string rather than throwing.
  const std::string out = Run(command);
  return Upper(out.substr(0, out.find_first_of(" \n")));
}

// The test parameter; Make, LibraryCalls and LibraryObjects use it to pick the provider and the
// matching counters.
enum class Kind { kCng, kOpenSsl };

std::shared_ptr<algorithm_provider> Make(Kind kind) {
  if (kind == Kind::kCng) return std::make_shared<bcrypt_provider>();
  return std::make_shared<openssl_provider>();
}

// Tests compare two readings of this counter, one before and one after a call, and do not rely on
// its absolute value.
unsigned long LibraryCalls(Kind kind) {
  return kind == Kind::kCng ? platform::bcrypt::bcrypt_testing::CallCount()
                            : platform::crypto_ssl::crypto_ssl_testing::CallCount();
}

// Handles or contexts the library still holds open. Tests expect zero after an operation, also
// when it ended with an exception.
long LibraryObjects(Kind kind) {
  return kind == Kind::kCng ? platform::bcrypt::bcrypt_testing::OpenHandles()
                            : platform::crypto_ssl::crypto_ssl_testing::OpenContexts();
}

// A data source over bytes; it can be told to fail or to come up short.
class BytesSource : public iio_data {
 public:
  explicit BytesSource(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() override { return bytes_.size(); }
  // Gives at most what is left after offset. With short_ set the call still succeeds but reports
  // one byte less: a request for 16384 bytes yields 16383. The offset must not lie past the end,
  // and short_ needs at least one byte left, or the unsigned subtraction wraps.
  bool read(std::uint64_t offset, void* buffer, std::size_t count, std::size_t* got) override {
    if (fail_) return false;
    const std::size_t n = std::min<std::size_t>(count, bytes_.size() - offset) - (short_ ? 1 : 0);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), n,
                static_cast<std::uint8_t*>(buffer));
    *got = n;
    return true;
  }
  bool fail_ = false;
  bool short_ = false;

 private:
  Bytes bytes_;
};

// Each TEST_P body runs against a fresh provider of the kind given by GetParam().
class HashProviderTest : public platform::testing::HostRootTest,
                         public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    provider_ = Make(GetParam());
  }
  void TearDown() override {
    // A test that stops at a failed ASSERT can leave its token on the thread. Reverting first lets
    // the rest of the cleanup run under the process's own identity.
    platform::security::RevertToSelf();
    // The three resets clear injected read errors, hash failures and the like, which would
    // otherwise reach the next test.
    platform::fs::file_handle_testing::Reset();
    platform::bcrypt::bcrypt_testing::Reset();
    platform::crypto_ssl::crypto_ssl_testing::Reset();
    provider_.reset();
    HostRootTest::TearDown();
  }

  // Writes a file on drive C: and returns its host path.
  fs::path Write(const std::string& name, const Bytes& bytes) {
    const fs::path path = drive_c() / name;
    // The temporary stream is closed at the end of this statement, so the bytes are written out
    // before a provider or a tool opens the file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // A fixed seed gives the same bytes on each run, so a failing size can be reproduced. Each byte
  // is the low eight bits of one generator value.
  static Bytes Random(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    return bytes;
  }

  std::shared_ptr<algorithm_provider> provider_;
};

TEST_P(HashProviderTest, FileDigestsEqualThePeers) {
  // The sizes lie just below, at and just above 262144 bytes (256 KiB), where an error in block
  // handling would show. 10 MiB is exactly 40 such blocks, so it ends without a partial one.
  const std::size_t sizes[] = {1, 262143, 262144, 262145, 10 * 1024 * 1024};
  unsigned seed = 1;
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const fs::path host = Write("f.bin", Random(size, seed++));
    const std::wstring md5 = PeerDigest("openssl dgst -md5 -r '" + host.string() + "'");
    const std::wstring sha256 = PeerDigest("sha256sum '" + host.string() + "'");
    // Stops here when openssl gave no digest, before an empty text is compared with the results.
    ASSERT_EQ(md5.size(), 32u);
    std::uint8_t raw[16] = {};
    // The overload with a buffer must give the digest twice, as raw bytes and as text, and the two
    // have to agree.
    EXPECT_EQ(provider_->file_md5(L"C:\\f.bin", raw), md5);
    EXPECT_EQ(to_hex(raw, 16), md5);
    EXPECT_EQ(provider_->file_md5(std::wstring(L"C:\\f.bin")), md5);
    EXPECT_EQ(provider_->file_sha256(std::wstring(L"C:\\f.bin")), sha256);
  }
  EXPECT_EQ(LibraryObjects(GetParam()), 0);
}

TEST_P(HashProviderTest, EmptyFileIsAnsweredWithoutReadingOrCallingTheLibrary) {
  Write("empty.bin", {});
  // Both counters are read before the calls and compared afterwards: the digests of zero bytes are
  // fixed, so the provider has to answer without touching the file's content or the library.
  const unsigned long calls = LibraryCalls(GetParam());
  const auto reads = platform::fs::file_handle_testing::ReadCount();
  std::uint8_t raw[16] = {};
  EXPECT_EQ(provider_->file_md5(L"C:\\empty.bin", raw), L"D41D8CD98F00B204E9800998ECF8427E");
  // The raw buffer has to be filled on this short path too, not just the returned text.
  EXPECT_EQ(to_hex(raw, 16), L"D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(provider_->file_sha256(std::wstring(L"C:\\empty.bin")),
            L"E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  EXPECT_EQ(LibraryCalls(GetParam()), calls);
  EXPECT_EQ(platform::fs::file_handle_testing::ReadCount(), reads);
}

TEST_P(HashProviderTest, MissingFileOrFolderGivesTheZeroDigest) {
  // The first path lacks only the file, the second already lacks a folder; Windows reports these
  // as different errors, and both must end in the zero digest.
  for (const wchar_t* path : {L"C:\\nothing.bin", L"C:\\no\\such\\folder.bin"}) {
    std::uint8_t raw[16];
    // Filled with 0xAA so that the zeros found later must have been written by the provider.
    std::fill(std::begin(raw), std::end(raw), 0xAA);
    EXPECT_EQ(provider_->file_md5(path, raw), std::wstring(32, L'0'));
    EXPECT_EQ(to_hex(raw, 16), std::wstring(32, L'0'));
    EXPECT_EQ(provider_->file_sha256(std::wstring(path)), std::wstring(64, L'0'));
  }
}

TEST_P(HashProviderTest, AccessDeniedIsRetriedAsTheServiceAndTheTokenStays) {
  // Only root can give the thread another identity for file access, so the test is skipped for
  // other users.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch the thread's file identity";
  ::chmod(host_root().c_str(), 0755);
  ::chmod(drive_c().c_str(), 0755);
  // The folders above are open to everyone and the file, at mode 0600, to its owner alone. The
  // refusal therefore comes from the file itself and not from the path to it.
  const fs::path host = Write("secret.bin", Random(5000, 7));
  ::chmod(host.c_str(), 0600);
  // Taken before the impersonation starts, while the test can still read the file as root.
  const std::wstring sha256 = PeerDigest("sha256sum '" + host.string() + "'");

  using namespace platform::security;
  ASSERT_EQ(ImpersonateLoggedOnUser(TokenFromIdentity(Identity{65534, 65534, {}, 0})),
            ERROR_SUCCESS);
  Token before;
  ASSERT_EQ(OpenThreadToken(TOKEN_QUERY, true, &before), ERROR_SUCCESS);
  // The thread's own identity cannot open the file, so a matching digest shows that the second
  // attempt was made under another one.
  EXPECT_EQ(provider_->file_sha256(std::wstring(L"C:\\secret.bin")), sha256);
  Token after;
  ASSERT_EQ(OpenThreadToken(TOKEN_QUERY, true, &after), ERROR_SUCCESS);
  // Compares the token objects themselves: the very token that was set must be back, not one with
  // equal rights.
  EXPECT_EQ(after.object(), before.object());

  // The token goes back also when hashing fails after the retry.
  platform::fs::file_handle_testing::SetReadError(ERROR_CRC);
  // The injected error strikes while reading, after the retried open, so the token has to be put
  // back while the exception unwinds.
  EXPECT_THROW(provider_->file_md5(std::wstring(L"C:\\secret.bin")), error::win32exception);
  ASSERT_EQ(OpenThreadToken(TOKEN_QUERY, true, &after), ERROR_SUCCESS);
  EXPECT_EQ(after.object(), before.object());
}

TEST_P(HashProviderTest, ReadErrorsCarryTheirCode) {
  Write("f.bin", Random(100, 3));
  // The file opens normally and the failure comes from the read.
  platform::fs::file_handle_testing::SetReadError(ERROR_CRC);
  try {
    provider_->file_sha256(std::wstring(L"C:\\f.bin"));
    FAIL() << "no exception";
  } catch (const error::win32exception& e) {
    // The code has to arrive unchanged, since callers tell failures apart by it and not by the
    // text.
    EXPECT_EQ(e.code(), ERROR_CRC);
    EXPECT_NE(std::string(e.what()).find("Unable to read file"), std::string::npos);
  }
  EXPECT_EQ(LibraryObjects(GetParam()), 0);
}

TEST_P(HashProviderTest, PendingReadsCompleteThroughTheOverlappedResult) {
  const fs::path host = Write("f.bin", Random(600000, 4));
  // Reads now report that they are pending instead of finishing at once. The digest matches only
  // if the provider waits for the result and hashes the data afterwards.
  platform::fs::file_handle_testing::SetReadsPend(true);
  EXPECT_EQ(provider_->file_md5(std::wstring(L"C:\\f.bin")),
            PeerDigest("openssl dgst -md5 -r '" + host.string() + "'"));
}

TEST_P(HashProviderTest, FailedHashUpdateIsReported) {
  Write("f.bin", Random(100, 5));
  NTSTATUS expected;
  // The expected code depends on the library. CNG returns a status of its own, which is passed on,
  // while the OpenSSL update functions tell only success or failure, so the provider reports the
  // general STATUS_UNSUCCESSFUL.
  if (GetParam() == Kind::kCng) {
    expected = static_cast<NTSTATUS>(0xC0000006);  // an in-page error
    platform::bcrypt::bcrypt_testing::SetHashDataStatus(expected);
  } else {
    expected = STATUS_UNSUCCESSFUL;
    platform::crypto_ssl::crypto_ssl_testing::SetUpdateFails(true);
  }
  try {
    provider_->file_md5(std::wstring(L"C:\\f.bin"));
    FAIL() << "no exception";
  } catch (const error::win32exception& e) {
    // NTSTATUS is signed and the exception carries a DWORD; the cast compares the same 32 bits, so
    // 0xC0000006 does not turn up as a negative number.
    EXPECT_EQ(e.code(), static_cast<DWORD>(expected));
    EXPECT_NE(std::string(e.what()).find("Unable to update hash data"), std::string::npos);
  }
  // The hash object has to be released on the failing path as well.
  EXPECT_EQ(LibraryObjects(GetParam()), 0);
}

TEST_P(HashProviderTest, DataSourcesAreReadInChunksAndChecked) {
  // 49169 bytes: three full blocks of 16384 and a rest of 17, so the last read is a partial one.
  const Bytes bytes = Random(16384 * 3 + 17, 9);
  const fs::path host = Write("d.bin", bytes);
  BytesSource source(bytes);
  EXPECT_EQ(provider_->data_md5(source),
            PeerDigest("openssl dgst -md5 -r '" + host.string() + "'"));
  // The same source serves a second time because each read names its offset and the source keeps
  // no position.
  EXPECT_EQ(provider_->data_sha256(source), PeerDigest("sha256sum '" + host.string() + "'"));

  // A read that succeeds with too few bytes is an error of its own, with a different message from
  // a read that fails. Hashing on would give a digest of incomplete data.
  source.short_ = true;
  try {
    provider_->data_sha256(source);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "wrong size of read data!");
  }
  source.short_ = false;
  source.fail_ = true;
  try {
    provider_->data_md5(source);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "read data failed");
  }
  EXPECT_EQ(LibraryObjects(GetParam()), 0);
}

// openssl kdf with the password as hexadecimal bytes.
std::string PeerPbkdf2(const std::string& hexpass, const std::string& hexsalt, int iterations) {
  // Asks for 64 bytes, the size of one SHA-512 output, which is also the key size the provider
  // returns.
  std::string out = Run("openssl kdf -keylen 64 -kdfopt digest:SHA512 -kdfopt hexpass:" + hexpass +
                        " -kdfopt hexsalt:" + hexsalt +
                        " -kdfopt iter:" + std::to_string(iterations) + " PBKDF2");
  // The tool prints the key as pairs parted by colons and ends with a line feed; without these,
  // "AB:CD\n" becomes "ABCD".
  out.erase(std::remove_if(out.begin(), out.end(), [](char c) { return c == ':' || c == '\n'; }),
            out.end());
  return out;
}

// Writes two upper-case digits per byte, 0x0a as "0A", which is how openssl kdf prints them. The
// buffer has room for the two digits and the terminator.
std::string LowerHex(const Bytes& bytes) {
  std::string out;
  char buf[3];
  for (auto b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
  }
  return out;
}

TEST_P(HashProviderTest, Pbkdf2EqualsOpenSslKdf) {
  const Bytes salt = {0x01, 0x02, 0xFE, 0xFF, 0x10, 0x20, 0x30, 0x40};
  // "Pässwort" in UTF-16LE.
  const std::wstring text = L"P\u00e4sswort";
  // Each character takes two bytes, the low one first: P (0x50) is 5000 and the umlaut (0xE4) is
  // e400. Eight characters make 16 bytes.
  const std::string hexpass = "5000e4007300730077006f0072007400";
  Bytes key;
  provider_->pbkdf2(text, salt, 1000, key);
  // The key vector is passed in empty; the provider sizes it.
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(LowerHex(key), PeerPbkdf2(hexpass, "0102feff10203040", 1000));

  // The password starts with a zero byte, so it must be handled by its length. Treated as a C
  // string it would be empty.
  const Bytes raw = {0x00, 0x01, 0x02, 0x61};
  Bytes key2;
  provider_->pbkdf2(raw.data(), raw.size(), salt, 3, key2);
  EXPECT_EQ(LowerHex(key2), PeerPbkdf2("00010261", "0102feff10203040", 3));

  // An empty password in the bytes form fails before any library call.
  const unsigned long calls = LibraryCalls(GetParam());
  try {
    // The pointer is valid and only the count is zero, so it is the length that gets refused.
    provider_->pbkdf2(raw.data(), 0, salt, 3, key2);
    FAIL();
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), static_cast<DWORD>(E_FAIL));
  }
  EXPECT_EQ(LibraryCalls(GetParam()), calls);
  // The text form takes an empty text to the library as a zero-length password.
  provider_->pbkdf2(std::wstring(), salt, 2, key2);
  // Only the size is checked here: the point is that an empty text is accepted where an empty byte
  // range is not.
  EXPECT_EQ(key2.size(), 64u);
}

TEST_P(HashProviderTest, SaltedSha256IsTheDigestOfSaltThenUtf16Text) {
  const Bytes salt = {0xDE, 0xAD, 0xBE, 0xEF};
  // The character U+1F600 needs two UTF-16 units, D83D and DE00, so the test also covers surrogate
  // pairs where wchar_t is 32 bits wide.
  const std::wstring text = L"C:\\Windows\\x\U0001F600.exe";
  Bytes bytes = salt;
  for (char16_t unit : platform::ToUtf16(text)) {
    // The low byte goes first: D83D becomes 3D D8. The result does not depend on the byte order of
    // the host.
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  const fs::path host = Write("salted.bin", bytes);
  // The file holds the salt followed by the text, so the digests agree only if the provider hashes
  // them in this order.
  const Bytes digest = provider_->salted_sha256(text, salt);
  EXPECT_EQ(to_hex(digest), PeerDigest("openssl dgst -sha256 -r '" + host.string() + "'"));
  // Without a salt, the text's digest alone; nothing stays open after either.
  bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(salt.size()));
  const fs::path bare = Write("unsalted.bin", bytes);
  EXPECT_EQ(to_hex(provider_->salted_sha256(text, {})),
            PeerDigest("openssl dgst -sha256 -r '" + bare.string() + "'"));
  EXPECT_EQ(LibraryObjects(GetParam()), 0);
}

TEST_P(HashProviderTest, FailedSaltedHashIsReportedAndReleasesItsObjects) {
  const auto expected = static_cast<NTSTATUS>(0xC0000006);
  // Each library has its own switch to make the update step fail; only the one under test is set.
  if (GetParam() == Kind::kCng) {
    platform::bcrypt::bcrypt_testing::SetHashDataStatus(expected);
  } else {
    platform::crypto_ssl::crypto_ssl_testing::SetUpdateFails(true);
  }
  try {
    provider_->salted_sha256(L"C:\\a.exe", {1, 2, 3});
    FAIL() << "no exception";
  } catch (const error::win32exception& e) {
    // CNG's own status; the OpenSSL form reports the thread's last error.
    if (GetParam() == Kind::kCng) {
      EXPECT_EQ(e.code(), static_cast<DWORD>(expected));
    }
  }
  EXPECT_EQ(LibraryObjects(GetParam()), 0);
}

TEST_P(HashProviderTest, IncrementalHashObjects) {
  // Both values lie outside the accepted types and have to be refused by an exception, not by a
  // null object.
  for (int bad : {0, 3}) {
    try {
      provider_->create_hash_provider(static_cast<hash_provider::type>(bad));
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "hash_provider::type is invalid");
    }
  }
  const Bytes bytes = Random(1000, 11);
  const fs::path host = Write("i.bin", bytes);
  auto md5 = provider_->create_hash_provider(hash_provider::md5);
  // The 1000 bytes go in as 10, none and 990. The digest must depend on the joined bytes and not
  // on how they were split, and a null pointer with a zero count must change nothing.
  md5->update(Bytes(bytes.begin(), bytes.begin() + 10));
  md5->update(nullptr, 0);
  md5->update(bytes.data() + 10, bytes.size() - 10);
  EXPECT_EQ(to_hex(md5->finish()), PeerDigest("openssl dgst -md5 -r '" + host.string() + "'"));
  auto sha = provider_->create_hash_provider(hash_provider::sha256);
  sha->update(bytes);
  EXPECT_EQ(to_hex(sha->finish()), PeerDigest("sha256sum '" + host.string() + "'"));
  // An object dropped without finishing releases what it holds.
  provider_->create_hash_provider(hash_provider::sha256)->update(bytes);
  // The finished objects are dropped before the count, so that zero is expected whether they
  // release their state in finish or in the destructor.
  md5.reset();
  sha.reset();
  EXPECT_EQ(LibraryObjects(GetParam()), 0);
}

TEST_P(HashProviderTest, RandomBytesFillTheRequestedCount) {
  Bytes a, b;
  provider_->random(48, a);
  provider_->random(48, b);
  EXPECT_EQ(a.size(), 48u);
  // Two draws of 48 bytes are equal by chance once in 2^384, so equality would mean that the
  // buffer was not filled with random data.
  EXPECT_NE(a, b);
}

INSTANTIATE_TEST_SUITE_P(Providers, HashProviderTest, ::testing::Values(Kind::kCng, Kind::kOpenSsl),
                         [](const auto& info) {
                           // The names become part of the test names, where gtest accepts only
                           // letters, digits and underscores.
                           return info.param == Kind::kCng ? "Cng" : "OpenSsl";
                         });

class HashProviderChoiceTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    detail::trustee_logger();  // configured once, before a test attaches its sink
  }
  void TearDown() override {
    // Error 0 lifts the load failure. The module state has to be restored here because the tests
    // below hide the library or one of its exports and may stop early.
    platform::module_testing::SetLoadError(L"crypto_ssl_1_1.dll", 0);
    platform::module_testing::SetResident(L"crypto_ssl_1_1.dll", true);
    platform::module_testing::SetExportHidden(L"bcrypt.dll", "BCryptDeriveKeyPBKDF2", false);
    // Drops the provider a test has chosen, so the next one does not inherit it.
    testing::reset_hash_provider();
    HostRootTest::TearDown();
  }
};

TEST_F(HashProviderChoiceTest, ChosenOnceByTheOsIdentity) {
  // Version 6.0, below Windows 7 (6.1), where CNG has no BCryptDeriveKeyPBKDF2. That makes OpenSSL
  // the provider to expect.
  platform::OsIdentity vista;
  vista.major_version = 6;
  vista.minor_version = 0;
  platform::SetOsIdentity(vista);
  testing::reset_hash_provider();
  auto first = get_hash_provider();
  EXPECT_NE(dynamic_cast<openssl_provider*>(first.get()), nullptr);
  // The same object is expected, not just the same type.
  EXPECT_EQ(get_hash_provider(), first);

  platform::SetOsIdentity(platform::Windows10Identity());
  EXPECT_EQ(get_hash_provider(), first);  // once chosen, it stays
  testing::reset_hash_provider();
  EXPECT_NE(dynamic_cast<bcrypt_provider*>(get_hash_provider().get()), nullptr);
  // The lowest version in this test that gets the CNG provider, next to Vista as the highest that
  // does not.
  platform::SetOsIdentity(platform::Windows7Identity());
  testing::reset_hash_provider();
  EXPECT_NE(dynamic_cast<bcrypt_provider*>(get_hash_provider().get()), nullptr);
}

TEST_F(HashProviderChoiceTest, ProcessWideProviderDigestsEqualThePeersOnVistaAndTen) {
  const fs::path host = drive_c() / "v.bin";
  std::ofstream(host, std::ios::binary) << std::string(300000, 'v');
  // The expected digests are taken once, outside the loop: both providers must agree with the same
  // values.
  const std::wstring md5 = PeerDigest("openssl dgst -md5 -r '" + host.string() + "'");
  const std::wstring sha256 = PeerDigest("sha256sum '" + host.string() + "'");
  platform::OsIdentity vista;
  vista.major_version = 6;
  vista.minor_version = 0;
  for (const auto& identity : {vista, platform::Windows10Identity()}) {
    platform::SetOsIdentity(identity);
    // Without the reset the second round would get the provider chosen in the first, and CNG would
    // go untested.
    testing::reset_hash_provider();
    EXPECT_EQ(get_hash_provider()->file_md5(std::wstring(L"C:\\v.bin")), md5);
    EXPECT_EQ(get_hash_provider()->file_sha256(std::wstring(L"C:\\v.bin")), sha256);
  }
}

TEST_F(HashProviderChoiceTest, FailedConstructionIsRetriedByTheNextCaller) {
  // A provider kept from earlier would be returned as it is, and the constructor that should fail
  // would not run.
  testing::reset_hash_provider();
  // The missing export makes the CNG provider's constructor throw while it resolves its functions.
  platform::module_testing::SetExportHidden(L"bcrypt.dll", "BCryptDeriveKeyPBKDF2", true);
  try {
    get_hash_provider();
    FAIL();
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), ERROR_PROC_NOT_FOUND);
  }
  platform::module_testing::SetExportHidden(L"bcrypt.dll", "BCryptDeriveKeyPBKDF2", false);
  // There is no reset before this call, so it succeeds only if the failed attempt left nothing
  // behind.
  EXPECT_NE(get_hash_provider(), nullptr);
}

TEST_F(HashProviderChoiceTest, CryptoLibraryFallsBackToTheLoadedModule) {
  testing_support::ScopedCapture capture("trustee");
  platform::module_testing::SetLoadError(L"crypto_ssl_1_1.dll", ERROR_MOD_NOT_FOUND);
  openssl_provider fallback;  // the module already in the process serves
  EXPECT_EQ(fallback.file_md5(std::wstring(L"C:\\none")), std::wstring(32, L'0'));
  // The folder's path stands between the quote and the file name, so the line is checked in two
  // parts. The leading 200 is the record's level, put there by the capture sink; 0x7e is 126,
  // ERROR_MOD_NOT_FOUND.
  EXPECT_EQ(capture.sink().count("200 could not load library '"), 1u);
  EXPECT_EQ(capture.sink().count("crypto_ssl_1_1.dll': error=0x7e"), 1u);

  // Now neither way is open: the load fails and no loaded module of that name exists, so the
  // constructor has to throw.
  platform::module_testing::SetResident(L"crypto_ssl_1_1.dll", false);
  try {
    openssl_provider none;
    FAIL();
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), ERROR_MOD_NOT_FOUND);
  }
  // The lookup of a loaded module logs the bare name, so here the whole line can be matched.
  EXPECT_EQ(capture.sink().count("200 could not get library 'crypto_ssl_1_1.dll': error=0x7e"), 1u);
}

TEST_F(HashProviderChoiceTest, CngLogsItsSha256OpenFailuresWithTheUser) {
  testing_support::ScopedCapture capture("trustee");
  bcrypt_provider provider;
  provider.file_sha256(std::wstring(L"C:\\missing.exe"));
  provider.file_md5(std::wstring(L"C:\\missing.exe"));
  const auto lines = capture.sink().lines();
  // Two calls on a missing file give one record: the SHA-256 form logs the failed open, the MD5
  // form does not.
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 tests for a prefix. The user name depends on the machine, so only the
  // text on both sides of it is checked.
  EXPECT_EQ(lines[0].rfind("200 could not open file 'C:\\missing.exe', user='", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("', error=0x2"), std::string::npos);
}

TEST(ToHex, UpperCaseTwoDigitsPerByte) {
  // Leading zeros have to stay, so 0x0A gives "0A" and 0x00 gives "00".
  EXPECT_EQ(to_hex(Bytes{0x0A, 0xFF, 0x00}), L"0AFF00");
  EXPECT_EQ(to_hex(Bytes{}), L"");
}

}  // namespace
}  // namespace tool::crypt
