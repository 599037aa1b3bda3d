/*
 * Produces the inputs that signature tests need: small PE images, a root with a code-signing leaf,
 * signed images and signed catalogs. The Pki constructor writes keys and certificates into its
 * folder through shell commands, and later methods find them there under fixed file names, so that
 * folder is the state they share. Data goes out as a file, a command turns it into another file,
 * and the result is read back as bytes. A failing command is recorded in the running test by Run
 * and not thrown, so callers carry on with whatever output exists.
 */
#include "platform/crypto/testing/signing.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

namespace platform::crypto::signing_testing {
namespace {

// Little-endian, as PE headers store their fields. Neither this nor Put32 checks the range, so the
// bytes written must lie inside the vector.
void Put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = v >> 8;
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}

// Encodes one tag with its shortest length form: 100 content bytes give the length byte 64, 200
// give 81 C8, and 300 give 82 01 2C. The longest form here has two length bytes, so content must
// stay below 0x10000 bytes.
Bytes Der(std::uint8_t tag, const Bytes& content) {
  // The braces choose the initializer-list constructor, so the vector starts as the single tag
  // byte and not as `tag` zero bytes.
  Bytes out{tag};
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Single quotes make a path with spaces one shell word. The path itself must not contain a single
// quote.
std::string Quote(const std::filesystem::path& p) {
  return "'" + p.string() + "'";
}

}  // namespace

// The headers fill the first 0x200 bytes and the section's raw data the second. The optional
// header starts at 0x98, so the section table lies at 0x188 for PE32+ or 0x178 for PE32, and its
// 40 bytes end before 0x200 in both.
Bytes BuildPe(bool pe32plus, std::uint8_t fill) {
  Bytes b(0x400, 0);
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 0x3C, 0x80);
  std::memcpy(&b[0x80], "PE\0\0", 4);
  const std::size_t coff = 0x84;
  Put16(b, coff, pe32plus ? 0x8664 : 0x14C);
  Put16(b, coff + 2, 1);  // sections
  // The fixed fields take 112 or 96 bytes, and 16 data directories of 8 bytes add 128, which gives
  // 240 or 224. This size must agree with the directory count written below.
  const std::uint16_t optional_size = pe32plus ? 240 : 224;
  Put16(b, coff + 16, optional_size);
  Put16(b, coff + 18, pe32plus ? 0x22 : 0x102);
  const std::size_t opt = coff + 20;
  Put16(b, opt, pe32plus ? 0x20B : 0x10B);
  Put32(b, opt + 4, 0x200);    // size of code
  Put32(b, opt + 16, 0x1000);  // entry point
  Put32(b, opt + 20, 0x1000);  // base of code
  // PE32+ has a 64-bit image base at offset 24, here 0x140000000 split into two halves. PE32 keeps
  // another field at 24 and has its 32-bit base at 28.
  if (pe32plus) {
    Put32(b, opt + 24, 0x40000000);  // image base (low)
    Put32(b, opt + 28, 0x1);
  } else {
    Put32(b, opt + 28, 0x400000);
  }
  Put32(b, opt + 32, 0x1000);  // section alignment
  Put32(b, opt + 36, 0x200);   // file alignment
  Put16(b, opt + 40, 6);       // OS version
  Put16(b, opt + 48, 6);       // subsystem version
  Put32(b, opt + 56, 0x2000);  // size of image
  Put32(b, opt + 60, 0x200);   // size of headers
  Put16(b, opt + 68, 3);       // console
  Put32(b, opt + (pe32plus ? 108 : 92), 16);
  const std::size_t section = opt + optional_size;
  std::memcpy(&b[section], ".text", 5);
  Put32(b, section + 8, 0x100);
  Put32(b, section + 12, 0x1000);
  Put32(b, section + 16, 0x200);
  Put32(b, section + 20, 0x200);
  Put32(b, section + 36, 0x60000020);
  // The sum is cut to a byte, so offset 0x201 holds fill + 1 and the pattern repeats after 256
  // bytes.
  for (std::size_t i = 0x200; i < 0x300; ++i) b[i] = static_cast<std::uint8_t>(fill + i);
  // Comes after the fill loop, which would overwrite it. The entry point 0x1000 maps to file
  // offset 0x200, so execution starts on this near return.
  b[0x200] = 0xC3;
  return b;
}

void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream is closed at the end of the statement, so a command started next reads
  // the complete file.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened yields an empty vector, not an error.
Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The exact name "SHA1" selects SHA-1 and every other name SHA-256. The bytes are hashed as they
// are, with no PE field left out.
Bytes FlatDigest(const Bytes& data, const char* algorithm) {
  const EVP_MD* md = std::string(algorithm) == "SHA1" ? EVP_sha1() : EVP_sha256();
  Bytes out(EVP_MD_size(md));
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr);
  return out;
}

std::string Run(const std::string& command) {
  std::string output;
  // Standard error is merged into the output, so a command's messages appear in the failure text
  // and in the returned string.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>&1").c_str(), "r"), pclose);
  if (!pipe) {
    ADD_FAILURE() << "cannot run " << command;
    return output;
  }
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe.get())) > 0) output.append(buf.data(), n);
  // Releasing the pointer first makes this the one pclose call and gives access to the exit
  // status, which the deleter would drop.
  const int rc = pclose(pipe.release());
  if (rc != 0) ADD_FAILURE() << command << " failed:\n" << output;
  return output;
}

Pki::Pki(std::filesystem::path folder) : folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_);
  const auto f = [&](const char* name) { return Quote(folder_ / name); };
  // With -nodes the keys are stored unencrypted, so later commands run without asking for a
  // passphrase.
  Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + f("root.key") + " -out " +
      f("root.pem") +
      " -days 3650 -subj '/CN=Test Root/O=Lab' -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign");
  Run("openssl req -newkey rsa:2048 -nodes -keyout " + f("leaf.key") + " -out " + f("leaf.csr") +
      " -subj '/C=DE/ST=Berlin/L=Mitte/O=Test Publisher/CN=Test Signer'");
  {
    // The enclosing block closes the stream before openssl reads the extensions. The path is
    // unquoted here because no shell sees it.
    std::ofstream ext(folder_ / "leaf.ext");
    ext << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
           "extendedKeyUsage=codeSigning\n";
  }
  Run("openssl x509 -req -in " + f("leaf.csr") + " -CA " + f("root.pem") + " -CAkey " +
      f("root.key") + " -CAcreateserial -out " + f("leaf.pem") + " -days 365 -extfile " +
      f("leaf.ext"));
  Run("openssl x509 -in " + f("root.pem") + " -outform DER -out " + f("root.der"));
  Run("openssl x509 -in " + f("leaf.pem") + " -outform DER -out " + f("leaf.der"));
  // The leaf comes first and its issuer second; SignPe hands over this file as the certificates to
  // embed.
  Run("cat " + f("leaf.pem") + " " + f("root.pem") + " > " + f("chain.pem"));
}

// Both branches write the same key and chain names, so a second call replaces the earlier pair.
void Pki::MakeTimeStampingCertificate(bool under_root) const {
  const auto f = [&](const char* name) { return Quote(folder_ / name); };
  if (under_root) {
    {
      std::ofstream ext(folder_ / "tsa.ext");
      ext << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
             "extendedKeyUsage=critical,timeStamping\n";
    }
    Run("openssl req -newkey rsa:2048 -nodes -keyout " + f("tsa.key") + " -out " + f("tsa.csr") +
        " -subj '/CN=Test Time Stamps'");
    Run("openssl x509 -req -in " + f("tsa.csr") + " -CA " + f("root.pem") + " -CAkey " +
        f("root.key") + " -CAcreateserial -out " + f("tsa.pem") + " -days 365 -extfile " +
        f("tsa.ext"));
    Run("cat " + f("tsa.pem") + " " + f("root.pem") + " > " + f("tsa-chain.pem"));
  } else {
    Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + f("tsa.key") + " -out " +
        f("tsa-chain.pem") + " -days 365 -subj '/CN=Stranger Time Stamps'" +
        " -addext basicConstraints=CA:FALSE -addext keyUsage=critical,digitalSignature" +
        " -addext extendedKeyUsage=critical,timeStamping");
  }
}

Bytes Pki::RootDer() const {
  return ReadFile(folder_ / "root.der");
}
Bytes Pki::LeafDer() const {
  return ReadFile(folder_ / "leaf.der");
}

Bytes Pki::SignPe(const Bytes& image, const std::string& digest, const std::string& extra) const {
  const auto in = folder_ / "unsigned.exe";
  const auto out = folder_ / "signed.exe";
  WriteFile(in, image);
  // Without this, a failed signing would return the image left by an earlier call; now it returns
  // empty bytes.
  std::filesystem::remove(out);
  Run("osslsigncode sign -certs " + Quote(folder_ / "chain.pem") + " -key " +
      Quote(folder_ / "leaf.key") + " -h " + digest +
      " -n 'Test Program' -i 'https://publisher.test/' " + extra + " -in " + Quote(in) + " -out " +
      Quote(out));
  return ReadFile(out);
}

std::string Pki::PeerDigest(const Bytes& signed_image) const {
  const auto in = folder_ / "peer.exe";
  WriteFile(in, signed_image);
  // The "|| true" hides a failed verification from Run, since just the printed digest matters
  // here.
  const std::string text = Run("osslsigncode verify -CAfile " + Quote(folder_ / "root.pem") +
                               " -in " + Quote(in) + " || true");
  const std::string label = "Calculated message digest";
  const auto at = text.find(label);
  const auto colon = at == std::string::npos ? at : text.find(':', at);
  if (colon == std::string::npos) {
    ADD_FAILURE() << "no digest in:\n" << text;
    return {};
  }
  std::string hex;
  // Reads to the end of the label's line and keeps hex digits, which drops blanks and line-end
  // characters.
  for (std::size_t i = colon + 1; i < text.size() && text[i] != '\n'; ++i) {
    if (std::isxdigit(static_cast<unsigned char>(text[i]))) hex.push_back(text[i]);
  }
  for (auto& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return hex;
}

Bytes Pki::SignCatalog(const std::vector<std::wstring>& tags) const {
  // CTL: usage, list identifier, this update, subject algorithm, subjects.
  const Bytes usage =
      Der(0x30, Der(0x06, {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x0C, 0x01, 0x01}));
  // The identifier and the time are constants, so equal tags give an equal unsigned list.
  const Bytes list_id = Der(0x04, Bytes(16, 0x5A));
  const std::string when = "260101000000Z";
  const Bytes this_update = Der(0x17, Bytes(when.begin(), when.end()));
  const Bytes algorithm =
      Der(0x30, Cat({Der(0x06, {0x2B, 0x0E, 0x03, 0x02, 0x1A}), Der(0x05, {})}));
  Bytes subjects;
  for (const auto& tag : tags) {
    // The tag "AB" becomes 41 00 42 00 00 00, terminator included, and its subject 30 0A 04 06 41
    // 00 42 00 00 00 31 00. Just the low 16 bits of a wchar_t are kept.
    Bytes wide;
    for (wchar_t ch : tag) {
      wide.push_back(static_cast<std::uint8_t>(ch));
      wide.push_back(static_cast<std::uint8_t>(ch >> 8));
    }
    wide.push_back(0);
    wide.push_back(0);
    const Bytes subject = Der(0x30, Cat({Der(0x04, wide), Der(0x31, {})}));
    subjects.insert(subjects.end(), subject.begin(), subject.end());
  }
  const Bytes ctl = Der(0x30, Cat({usage, list_id, this_update, algorithm, Der(0x30, subjects)}));
  const auto in = folder_ / "ctl.der";
  const auto out = folder_ / "ctl.cat";
  WriteFile(in, ctl);
  // The list is embedded by -nodetach, and -binary stops openssl from converting line endings
  // inside the DER bytes.
  Run("openssl cms -sign -econtent_type 1.3.6.1.4.1.311.10.1 -nodetach -binary -outform DER -md "
      "sha256"
      " -signer " +
      Quote(folder_ / "leaf.pem") + " -inkey " + Quote(folder_ / "leaf.key") + " -certfile " +
      Quote(folder_ / "root.pem") + " -in " + Quote(in) + " -out " + Quote(out));
  return ReadFile(out);
}

}  // namespace platform::crypto::signing_testing
