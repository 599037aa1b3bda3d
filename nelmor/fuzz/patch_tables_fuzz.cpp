// The patch package's tables as the custom action reads them when a patch is
// applied: the standard PatchPackage table (the patch codes it carries) and
// its own Nelmor table (which of them are private), in a package an
// administrator hands the installer. The action is called through the
// library's export on an installer session over the package, as Windows
// Installer calls it; whatever the tables hold, it must end with a result
// and leave "Private" set only to "1".
//
// Input: a byte of the tables' form (bit 0: no PatchPackage table, bit 1: no
// Nelmor table, bit 2: Nelmor without its Attributes column, bit 3: the
// Attributes column of type TEXT, bit 4: the product has the first patch
// code of the package installed), then lines: "P<patch code>" a row of
// PatchPackage, "N<patch code>\t<name>\t<attributes>" a row of Nelmor.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "installer/ca/pindra/testing/installer_host.h"
#include "nelmor/testing/nelmor_library.h"
#include "platform/base/testing/process_host_root.h"
#include "platform/base/text.h"
#include "platform/msi/install.h"
#include "platform/msi/patches.h"

namespace {

namespace msi = platform::msi;

constexpr const wchar_t* kProduct = L"{63422A3E-731B-442F-BE44-90F905036A64}";

std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\0') continue;
    if (c == '\'') quoted += '\'';
    quoted += c;
  }
  return quoted + "'";
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = text.find(separator, begin);
    parts.push_back(text.substr(begin, end - begin));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto root = platform::testing::UseProcessHostRoot("nelmor-patch-tables-fuzz-");
  static const auto library = std::make_unique<nelmor::testing::NelmorLibrary>();
  if (size == 0 || size > 4096) return 0;
  const std::uint8_t form = data[0];
  std::vector<std::string> statements;
  if ((form & 1) == 0)
    statements.push_back("CREATE TABLE PatchPackage (PatchId TEXT PRIMARY KEY, Media_ INTEGER)");
  if ((form & 2) == 0) {
    statements.push_back(
        (form & 4) != 0 ? "CREATE TABLE Nelmor (PatchId TEXT PRIMARY KEY, Name TEXT)"
        : (form & 8) != 0
            ? "CREATE TABLE Nelmor (PatchId TEXT PRIMARY KEY, Name TEXT, Attributes TEXT)"
            : "CREATE TABLE Nelmor (PatchId TEXT PRIMARY KEY, Name TEXT, Attributes INTEGER)");
  }
  std::string first_patch;
  int media = 0;
  for (const std::string& line :
       Split(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), '\n')) {
    if (line.empty()) continue;
    const std::string rest = line.substr(1);
    if (line[0] == 'P' && (form & 1) == 0) {
      if (first_patch.empty()) first_patch = rest;
      statements.push_back("INSERT INTO PatchPackage VALUES (" + Quoted(rest) + ", " +
                           std::to_string(++media) + ")");
    } else if (line[0] == 'N' && (form & 2) == 0) {
      auto fields = Split(rest, '\t');
      fields.resize(3);
      std::string values = Quoted(fields[0]) + ", " + Quoted(fields[1]);
      if ((form & 4) == 0) values += ", " + Quoted(fields[2]);
      statements.push_back("INSERT INTO Nelmor VALUES (" + values + ")");
    }
  }
  static int packages = 0;
  const auto file = root / ("patch" + std::to_string(++packages % 2) + ".msp");
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  try {
    msi::host::CreateDatabase(file, statements);
  } catch (const std::exception&) {
    return 0;  // rows the database refuses (a patch code given twice)
  }
  std::vector<msi::testing::PatchEntry> installed;
  if ((form & 16) != 0 && !first_patch.empty()) {
    if (const auto code = platform::TryUtf8ToWide(first_patch))
      installed.push_back({*code, msi::MSIPATCHSTATE_APPLIED, {}});
  }
  try {
    msi::testing::SetPatches(kProduct, installed);
  } catch (const std::exception&) {
    msi::testing::SetPatches(kProduct, {});  // a code the installer could not have applied
  }
  installer::testing::InstallerHost host(file);
  host.SetProperty(L"ProductCode", kProduct);
  (void)library->Call("AnalyzeNelmor", host.session());
  const std::wstring value = host.Property(L"Private");
  if (!value.empty() && value != L"1") std::abort();
  return 0;
}
