// Writes the driver's own image header and version resource as a C++ source:
// a 64-bit PE image whose NT headers carry the link time stamp and checksum
// and whose resource section holds VS_VERSION_INFO with the build's version.
// Usage: tavsen_image_blob_gen <output.cpp> <a.b.c.d> <seconds since 1970>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, size_t at, uint16_t v) {
  std::memcpy(&b[at], &v, 2);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  std::memcpy(&b[at], &v, 4);
}

void Align4(Bytes& b) {
  while (b.size() % 4) b.push_back(0);
}

void AppendText(Bytes& b, const std::u16string& text) {
  for (char16_t c : text) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
}

// One version block: length, value length, type, key, value, children.
Bytes Block(const std::u16string& key, const Bytes& value, uint16_t valueLength, uint16_t type,
            const std::vector<Bytes>& children) {
  Bytes out(6);
  AppendText(out, key);
  Align4(out);
  out.insert(out.end(), value.begin(), value.end());
  for (const Bytes& child : children) {
    Align4(out);
    out.insert(out.end(), child.begin(), child.end());
  }
  Put16(out, 0, static_cast<uint16_t>(out.size()));
  Put16(out, 2, valueLength);
  Put16(out, 4, type);
  return out;
}

Bytes VersionResource(const unsigned parts[4], const std::string& text) {
  Bytes fixed(52, 0);
  Put32(fixed, 0, 0xFEEF04BD);
  Put32(fixed, 4, 0x10000);
  Put32(fixed, 8, (parts[0] << 16) | parts[1]);
  Put32(fixed, 12, (parts[2] << 16) | parts[3]);
  Put32(fixed, 16, (parts[0] << 16) | parts[1]);
  Put32(fixed, 20, (parts[2] << 16) | parts[3]);
  Put32(fixed, 28, 0x40004);  // VOS_NT_WINDOWS32
  Put32(fixed, 32, 3);        // VFT_DRV
  Put32(fixed, 36, 7);        // VFT2_DRV_SYSTEM
  const std::u16string wide(text.begin(), text.end());
  Bytes value;
  AppendText(value, wide);
  const Bytes fileVersion =
      Block(u"FileVersion", value, static_cast<uint16_t>(wide.size() + 1), 1, {});
  const Bytes table = Block(u"040904B0", {}, 0, 1, {fileVersion});
  const Bytes strings = Block(u"StringFileInfo", {}, 0, 1, {table});
  const Bytes translation = Block(u"Translation", {0x09, 0x04, 0xB0, 0x04}, 4, 0, {});
  const Bytes vars = Block(u"VarFileInfo", {}, 0, 1, {translation});
  return Block(u"VS_VERSION_INFO", fixed, 52, 0, {strings, vars});
}

constexpr size_t kImageSize = 0x3000;

Bytes Image(const unsigned parts[4], const std::string& text, uint32_t timeStamp) {
  Bytes image(kImageSize, 0);
  Put16(image, 0, 0x5A4D);
  Put32(image, 0x3C, 0x80);
  const size_t nt = 0x80;
  Put32(image, nt, 0x4550);
  Put16(image, nt + 4, 0x8664);
  Put16(image, nt + 6, 1);
  Put32(image, nt + 8, timeStamp);
  Put16(image, nt + 20, 240);
  Put16(image, nt + 22, 0x22);  // executable, large-address aware
  const size_t opt = nt + 24;
  Put16(image, opt, 0x20B);
  Put32(image, opt + 32, 0x1000);  // section alignment
  Put32(image, opt + 36, 0x200);   // file alignment
  Put32(image, opt + 56, kImageSize);
  Put32(image, opt + 60, 0x400);
  Put16(image, opt + 68, 1);  // native subsystem
  Put32(image, opt + 108, 16);
  const size_t dirs = opt + 112;
  const size_t section = opt + 240;
  std::memcpy(&image[section], ".rsrc\0\0\0", 8);
  Put32(image, section + 8, 0x2000);
  Put32(image, section + 12, 0x1000);
  Put32(image, section + 16, 0x2000);
  Put32(image, section + 20, 0x1000);
  Put32(image, section + 36, 0x40000040);
  // type 16 -> name 1 -> language 0x409 -> data entry
  const size_t root = 0x1000;
  auto directory = [&](size_t at, uint32_t id, uint32_t target) {
    Put16(image, at + 14, 1);
    Put32(image, at + 16, id);
    Put32(image, at + 20, target);
  };
  directory(root, 16, 0x80000000u | 0x18);
  directory(root + 0x18, 1, 0x80000000u | 0x30);
  directory(root + 0x30, 0x409, 0x48);
  const Bytes version = VersionResource(parts, text);
  Put32(image, root + 0x48, 0x1100);
  Put32(image, root + 0x4C, static_cast<uint32_t>(version.size()));
  std::memcpy(&image[0x1100], version.data(), version.size());
  Put32(image, dirs + 2 * 8, static_cast<uint32_t>(root));
  Put32(image, dirs + 2 * 8 + 4, 0x100);
  // The image checksum: 16-bit sums with carries folded, over the image with
  // the checksum field as zero, plus the image's length.
  uint64_t sum = 0;
  for (size_t i = 0; i < image.size(); i += 2) {
    sum += static_cast<uint16_t>(image[i] | (image[i + 1] << 8));
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  Put32(image, opt + 64, static_cast<uint32_t>(sum + image.size()));
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <output.cpp> <a.b.c.d> <seconds since 1970>\n", argv[0]);
    return 2;
  }
  unsigned parts[4] = {0, 0, 0, 0};
  if (std::sscanf(argv[2], "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]) < 1) {
    std::fprintf(stderr, "bad version %s\n", argv[2]);
    return 2;
  }
  for (unsigned& part : parts) part &= 0xFFFF;
  const std::string text = std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
                           std::to_string(parts[2]) + "." + std::to_string(parts[3]);
  const Bytes image = Image(parts, text, static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
  std::ofstream out(argv[1], std::ios::trunc);
  out << "// Generated at build time by tavsen_image_blob_gen.\n"
         "#include \"tavsen/driver/driver_image.h\"\n\nnamespace tavsen {\n\n"
         "alignas(8) const unsigned char kTavsenDriverImage[] = {";
  for (size_t i = 0; i < image.size(); ++i) {
    out << (i % 16 ? " " : "\n    ") << static_cast<unsigned>(image[i]) << ",";
  }
  out << "\n};\nconst unsigned long kTavsenDriverImageSize = sizeof kTavsenDriverImage;\n\n"
         "}  // namespace tavsen\n";
  return out.good() ? 0 : 1;
}
