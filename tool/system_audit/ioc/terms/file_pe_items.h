// The nested terms of a file's PE information: sections, resources, version
// blocks, the export directory, the imported modules and the signature.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tool/system_audit/ioc/term.h"
#include "tool/system_audit/ioc/terms/export_info.h"
#include "tool/system_audit/ioc/terms/imported_module.h"

namespace system_audit::ioc::terms {

// "Code", "Execute", "Read", "Write" of a section's characteristics, or "None".
std::wstring section_characteristics_text(std::uint32_t characteristics);

class file_pe_section : public term {
 public:
  // `kind` 1: the section lies within the resource directory.
  file_pe_section(std::wstring name, std::uint32_t characteristics, std::uint32_t size,
                  std::uint32_t kind)
      : name_(std::move(name)), characteristics_(characteristics), size_(size), kind_(kind) {}

  std::wstring name() const override;
  term_value attribute(const std::wstring& path) const override;
  bool exists(const std::wstring& path) const override;

 private:
  std::wstring name_;
  std::uint32_t characteristics_;
  std::uint32_t size_;
  std::uint32_t kind_;
};

class file_pe_resource : public term {
 public:
  // The data is kept as its Base64 text.
  file_pe_resource(std::wstring name, std::wstring type, std::wstring language,
                   const std::vector<std::uint8_t>& data);

  std::wstring name() const override;
  term_value attribute(const std::wstring& path) const override;
  bool exists(const std::wstring& path) const override;

 private:
  std::wstring name_;
  std::wstring type_;
  std::wstring language_;
  std::uint32_t size_;
  std::wstring data_;
};

// The thirteen texts of a version block, in the order the term answers them.
struct file_version_texts {
  std::wstring comments, company_name, file_description, file_version, internal_name, language,
      legal_copyright, legal_trademarks, original_filename, private_build, product_name,
      product_version, special_build;
};

class file_pe_version : public term {
 public:
  explicit file_pe_version(file_version_texts texts) : texts_(std::move(texts)) {}

  std::wstring name() const override;
  term_value attribute(const std::wstring& path) const override;
  bool exists(const std::wstring& path) const override;
  const file_version_texts& texts() const { return texts_; }

 private:
  file_version_texts texts_;
};

// The export directory and the imported modules of a file, answered under
// "FileItem/PEInfo/...".
class file_pe_export : public export_info {
 public:
  file_pe_export(std::wstring dll_name, std::uint32_t number_of_functions,
                 std::uint32_t number_of_names, std::uint32_t time_stamp)
      : export_info(L"FileItem/PEInfo/Exports", std::move(dll_name), number_of_functions,
                    number_of_names, time_stamp) {}
};

class file_pe_import : public imported_module {
 public:
  explicit file_pe_import(std::wstring module_name)
      : imported_module(L"FileItem/PEInfo/ImportedModules/Module", "file_pe_import",
                        std::move(module_name)) {}
};

class digital_signature : public term {
 public:
  digital_signature(std::wstring certificate_issuer, std::wstring certificate_subject,
                    std::wstring description, bool signature_exists, bool signature_verified)
      : certificate_issuer_(std::move(certificate_issuer)),
        certificate_subject_(std::move(certificate_subject)),
        description_(std::move(description)),
        signature_exists_(signature_exists),
        signature_verified_(signature_verified) {}

  std::wstring name() const override;
  term_value attribute(const std::wstring& path) const override;
  bool exists(const std::wstring& path) const override;

 private:
  std::wstring certificate_issuer_;
  std::wstring certificate_subject_;
  std::wstring description_;
  bool signature_exists_;
  bool signature_verified_;
};

// A PE time stamp as every item time is answered: through the FILETIME form.
std::int64_t pe_time_stamp_value(std::uint32_t time_stamp);

}  // namespace system_audit::ioc::terms
