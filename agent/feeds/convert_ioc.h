// The command convert-ioc: indicator feeds published as comma-separated
// tables (format "fincertcsv", one malware report a row) become OpenIOC 1.0
// documents, one per row that yields an indicator. Works offline.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace boost::program_options {
class options_description;
class variables_map;
}  // namespace boost::program_options

namespace agent {

// The group "IOC convertor options": "output" and "format".
boost::program_options::options_description ConvertIocOptions();

// The handler: reads "convert-ioc", "input-params", "output" (and accepts
// "format"), writes its one-line messages to `out` and returns the exit
// code: 0 all converted, 1 files or output missing, 4 wrong format or bad
// output folder, 5 no readable file, 11 a feed failed. The written documents
// are checked against the indicator schemas beside the program.
int ConvertIocCommand(const boost::program_options::variables_map& options, std::ostream& out);
// The same with the folder that holds the indicator schemas (with its
// trailing separator).
int ConvertIocCommand(const boost::program_options::variables_map& options, std::ostream& out,
                      const std::wstring& schema_folder);

namespace feeds {

// The documents of one feed file written into `output_folder` (ending in a
// separator) as "<feed name>_<8-digit serial>.ioc"; returns how many were
// written. Raises the reader's errors (a missing file or column) and
// std::runtime_error for a document that cannot be written.
std::size_t ConvertFincertFeed(const std::wstring& path, const std::wstring& output_folder,
                               const std::wstring& schema_folder);

// The feed file's name without folder and last extension.
std::wstring FeedName(const std::wstring& path);

}  // namespace feeds
}  // namespace agent
