// Packages built from the installer's text tables (the IDT export form):
//   line 1  column names, tab-separated
//   line 2  column types: s<n>/S<n> text, l<n>/L<n> localisable text, i2/i4/I2/I4
//           integers, v0/V0 streams (kept as text: the name of a file beside
//           the tables); upper case for columns that may be null
//   line 3  the table's name, then its key columns
//   then one row a line. In values, 0x11 stands for CR, 0x19 for LF and 0x15 for
//   a tab, as the installer writes them. Several files of one table add their
//   rows in order, the later row replacing one of the same keys: a package is
//   its product's tables plus any overlay.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace platform::msi::idt {

// Creates (or replaces) the package file from the tables; throws
// std::runtime_error naming the file and line of what it cannot read.
void BuildPackage(const std::filesystem::path& package,
                  const std::vector<std::filesystem::path>& tables);

// A patch package is a package of the same form: its PatchPackage table names
// the patch's codes, its MsiPatchMetadata row "TargetProductCode" the product
// it applies to, and every table it holds adds its rows to the product's
// package (a row of the same keys replaces the product's; a table the product
// lacks is added whole).
struct PatchInfo {
  std::wstring target;                   // product code
  std::vector<std::wstring> patch_codes;
};
// Throws std::runtime_error when the patch cannot be read or names no target.
PatchInfo ReadPatch(const std::filesystem::path& patch);
// Applies the patch's tables to the package file; throws std::runtime_error
// (the package then is not to be used) when a table's columns differ.
void ApplyPatch(const std::filesystem::path& package, const std::filesystem::path& patch);

}  // namespace platform::msi::idt
