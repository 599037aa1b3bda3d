// Sandbox multitask packages: a tar archive in the temporary folder holding
// one sample (entry "1") and the two documents that tell the central server's
// sandbox how to run it ("sandbox_config.json", "sandbox_extra_info.json").
// Records go to the channel "sblib".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sandboxlib {

// Writes the package of the sample for the virtual machine and returns its
// path; the caller owns the file. Raises std::runtime_error (archive
// failures, with the archive library's text) or error::win32exception
// (sample or clock failures); a package begun is then deleted.
std::wstring create_multitask(const std::wstring& sample_path, const std::string& vm_id);

// The virtual machine a sample is submitted to: the "vm_id" of the first
// element of "vms" in the service's sandbox configuration (JSON in the ANSI
// code page); none when "vms" is empty. A configuration that is no JSON or
// lacks or mistypes a field raises web::json::json_exception.
std::optional<std::string> first_vm_id(const std::vector<std::uint8_t>& config);

// Per entry name: the MD5 (16 bytes) and SHA-256 (32 bytes) of its content.
using multitask_digests =
    std::map<std::string, std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>>;
// Raises std::runtime_error when the package cannot be read.
multitask_digests read_multitask(const std::wstring& package_path);

namespace detail {
// The task document and the extra-information document of a sample.
std::string task_document(const std::string& vm_id, const std::wstring& sample_path,
                          const std::string& md5, const std::string& file_type);
std::string extra_info_document(const std::wstring& sample_path);
}  // namespace detail

}  // namespace sandboxlib
