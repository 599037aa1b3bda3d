/*
 * Turns the rows of indicator feeds into XML documents, one file for each row that yields an item.
 * The command handler checks its options, settles the output folder and collects the input files,
 * then hands them one by one to the feed converter. The converter loads the table, gathers the
 * items of a row, builds the document in memory, saves it and checks the saved file against the
 * schemas; that verdict goes to the log only. A feed that throws is logged and the next one still
 * runs, while the documents it had already written stay.
 */
#include "agent/feeds/convert_ioc.h"

#include <cpprest/base_uri.h>
#include <boost/program_options.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <libxml/tree.h>

#include "agent/feeds/agent_log.h"
#include "agent/feeds/csv_reader.h"
#include "platform/base/error.h"
#include "platform/base/guid.h"
#include "platform/base/hex.h"
#include "platform/base/local_time.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "tool/system/file_io.h"
#include "tool/system_audit/ioc/msxml.h"

namespace po = boost::program_options;

namespace agent {
namespace feeds {
namespace {

constexpr char kIocNamespace[] = "http://schemas.mandiant.com/2010/ioc";

// The fixed attribute texts of an item: `document` and `search` go to its Context element,
// `content_type` to the type of its Content.
struct ItemKind {
  const char* document;
  const char* search;
  const char* content_type;
};
constexpr ItemKind kFileName{"FileItem", "FileItem/FileName", "string"};
constexpr ItemKind kFileMd5{"FileItem", "FileItem/Md5sum", "md5"};
constexpr ItemKind kDnsAddress{"DnsEntryItem", "DnsEntryItem/RecordData/IPv4Address", "IP"};
constexpr ItemKind kDnsHost{"DnsEntryItem", "DnsEntryItem/Host", "string"};
constexpr ItemKind kArpAddress{"ArpEntryItem", "ArpEntryItem/IPv4Address", "IP"};

std::string NewId() {
  return platform::FormatGuidA(platform::NewGuid(), platform::GuidFormat::kPlainLower);
}

// One indicator item: what it searches and the feed's text it looks for.
struct Item {
  // Not owned: AppendItem keeps the address of the kind it is given, so that must be one of the
  // constants above, not a temporary.
  const ItemKind* kind;
  std::string value;
};
using Items = std::vector<Item>;

void AppendItem(Items& items, const ItemKind& kind, const std::string& value) {
  items.push_back({&kind, value});
}

// What one row says about its indicator besides the items.
struct DocumentFields {
  std::string source;
  std::string info_source;
  std::string malware_class;
  // Both are UTC seconds since 1970: `created` becomes the last-modified attribute, `reported` the
  // authored_date.
  std::int64_t created = 0;
  std::int64_t reported = 0;
};

std::string UtcText(std::int64_t seconds);

const xmlChar* X(const char* text) {
  return reinterpret_cast<const xmlChar*>(text);
}
const xmlChar* X(const std::string& text) {
  return X(text.c_str());
}

// The OpenIOC document of one row, built as a tree and written by libxml2, so
// that every text of the feed lands escaped in the text or attribute it
// belongs to and can add no element of its own.
std::string WriteDocument(const DocumentFields& fields, const Items& items) {
  // Owns the whole tree: nodes linked into the document are freed with it, also when an exception
  // leaves the function.
  const std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(xmlNewDoc(X("1.0")), &xmlFreeDoc);
  if (!doc) throw std::bad_alloc();
  xmlNodePtr root = xmlNewDocNode(doc.get(), nullptr, X("ioc"), nullptr);
  if (root == nullptr) throw std::bad_alloc();
  xmlDocSetRootElement(doc.get(), root);
  xmlNsPtr ns = xmlNewNs(root, X(kIocNamespace), nullptr);
  xmlNewNs(root, X("http://www.w3.org/2001/XMLSchema-instance"), X("xsi"));
  xmlNewNs(root, X("http://www.w3.org/2001/XMLSchema"), X("xsd"));
  // The namespace is declared on the root, so the root has to exist first and joins it only here;
  // the other elements receive it as they are created.
  xmlSetNs(root, ns);
  xmlNewProp(root, X("id"), X(NewId()));
  xmlNewProp(root, X("last-modified"), X(UtcText(fields.created)));
  // xmlNewTextChild takes the value as plain text and has & escaped on output; xmlNewChild would
  // read entity references in it, so below it only makes elements without content.
  const auto text = [ns](xmlNodePtr parent, const char* name, const std::string& value) {
    return xmlNewTextChild(parent, ns, X(name), X(value));
  };
  const auto element = [ns](xmlNodePtr parent, const char* name) {
    return xmlNewChild(parent, ns, X(name), nullptr);
  };
  text(root, "short_description",
       "Info: " + fields.info_source + ", Class: " + fields.malware_class);
  text(root, "description", "This IoC was automatically generated from " + fields.source + ".");
  text(root, "authored_by", "AO Lumetrica Lab");
  text(root, "authored_date", UtcText(fields.reported));
  element(root, "links");
  xmlNodePtr indicator = element(element(root, "definition"), "Indicator");
  xmlNewProp(indicator, X("operator"), X("OR"));
  xmlNewProp(indicator, X("id"), X(NewId()));
  for (const Item& item : items) {
    xmlNodePtr node = element(indicator, "IndicatorItem");
    xmlNewProp(node, X("id"), X(NewId()));
    xmlNewProp(node, X("condition"), X("is"));
    xmlNodePtr context = element(node, "Context");
    xmlNewProp(context, X("document"), X(item.kind->document));
    xmlNewProp(context, X("search"), X(item.kind->search));
    xmlNewProp(context, X("type"), X("mir"));
    xmlNewProp(text(node, "Content", item.value), X("type"), X(item.kind->content_type));
  }
  // libxml2 allocates this buffer and leaves it to the caller, hence the copy into a string and
  // the xmlFree.
  xmlChar* bytes = nullptr;
  int size = 0;
  xmlDocDumpFormatMemoryEnc(doc.get(), &bytes, &size, "utf-8", 1);
  if (bytes == nullptr || size < 0) throw std::runtime_error("Unable to write the document");
  std::string document(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
  xmlFree(bytes);
  return document;
}

// Gives 1767323045 as "2026-01-02T03:04:05Z", and an empty text when the seconds have no calendar
// time.
std::string UtcText(std::int64_t seconds) {
  const auto fields = platform::UtcCalendarTime(seconds);
  if (!fields) return {};
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &*fields);
  return text;
}

// Midnight of a "d.m.yyyy" day in the local zone's standard time, in UTC
// seconds; the conversion time when the text is no date.
std::int64_t ReportDate(const std::string& text, const platform::TimeBuffer& now) {
  int day = 0, month = 0, year = 0;
  // The widths cap the numbers at two, two and four digits, and whatever follows the year is
  // ignored: "7.3.2021 10:15" still reads as 7 March 2021.
  if (std::sscanf(text.c_str(), "%2d.%2d.%4d", &day, &month, &year) != 3) return now.time;
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // The casts above wrap a negative number, so day and month are tested as read; ok() then refuses
  // days the month lacks, such as 30.2.2021.
  if (day < 1 || month < 1 || !date.ok()) return now.time;
  const auto midnight = std::chrono::sys_days{date}.time_since_epoch();
  // The zone offset is in minutes, positive west of UTC: with 300, the day 7.3.2021 gives 18000
  // seconds past its UTC midnight, 2021-03-07T05:00:00Z.
  return std::chrono::duration_cast<std::chrono::seconds>(midnight).count() +
         std::int64_t{now.timezone} * 60;
}

// The leading decimal number of a text (blanks and a sign allowed) is not 0.
bool EnablesFileItems(const std::string& size) {
  // "1024" and "12 KB" pass; "", " 0" and "n/a" do not, since strtoll returns 0 where it finds no
  // number.
  return !size.empty() && std::strtoll(size.c_str(), nullptr, 10) != 0;
}

void AppendResourceItems(Items& items, const std::string& resources) {
  if (resources.empty()) return;
  static const std::regex kAddress(R"((\d{1,3}(\.\d{1,3}){3}))");
  std::vector<std::string> addresses;
  for (auto it = std::sregex_iterator(resources.begin(), resources.end(), kAddress);
       it != std::sregex_iterator(); ++it)
    addresses.push_back((*it)[1].str());
  for (const auto& address : addresses) AppendItem(items, kDnsAddress, address);
  // A text that is no URI only goes without a host item; its addresses were collected before and
  // still get theirs below.
  try {
    // cpprestsdk's text on this platform is UTF-8 already.
    const web::uri uri(resources);
    if (!uri.host().empty()) AppendItem(items, kDnsHost, uri.host());
  } catch (const web::uri_exception&) {
  }
  for (const auto& address : addresses) AppendItem(items, kArpAddress, address);
}

// An exception from the loader counts as "not valid", so a failed check never stops the
// conversion.
bool ValidatesAgainstSchemas(const std::wstring& path, const std::wstring& schema_folder) {
  const std::vector<system_audit::msxml::schema_location> schemas{
      {schema_folder + L"openioc\\1.0\\ioc-TR.xsd", L"http://schemas.mandiant.com/2010/ioc/TR/"},
      {schema_folder + L"openioc\\1.0\\ioc.xsd", L"http://schemas.mandiant.com/2010/ioc"},
      {schema_folder + L"openioc\\1.1\\ioc.xsd", L"http://openioc.org/schemas/OpenIOC_1.1"},
      {schema_folder + L"hunt.xsd", L"urn:velta:schemas:hunt:1.0"}};
  try {
    return system_audit::msxml::load_document(path, schemas) != nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

std::string Narrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

}  // namespace

std::wstring FeedName(const std::wstring& path) {
  // The folder is cut off before the dot is looked for, so a dot in a folder name is not taken for
  // the extension: "C:\v1.2\feed" gives "feed".
  const auto slash = path.find_last_of(L"\\/");
  std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind(L'.');
  if (dot != std::wstring::npos) name.erase(dot);
  return name;
}

std::size_t ConvertFincertFeed(const std::wstring& path, const std::wstring& output_folder,
                               const std::wstring& schema_folder) {
  OfflineLog(400, "processing file '" + Narrow(path) + "'");
  Csv::Reader reader(',');
  reader.Read(path);
  const std::wstring feed = FeedName(path);
  const std::string source = platform::WideToUtf8(feed);
  // Starts again at 1 for each feed, so a later feed of the same name writes over the earlier
  // one's documents.
  std::uint32_t serial = 1;

  for (std::size_t row = 0; row < reader.RowCount(); ++row) {
    Items items;
    // Read once a row, so a row without a usable date carries the same time in both of its date
    // fields.
    const platform::TimeBuffer now = platform::GetTimeBuffer();
    const std::int64_t report_date = ReportDate(reader.Get(row, "ReportDate"), now);
    const std::string info_source = reader.Get(row, "InfoSource");
    const std::string malware_class = reader.Get(row, "MalwareClass");

    // Filename and MD5 are looked up only for a row with a nonzero size, so a feed without such
    // rows may lack both columns. The other columns are needed from the first row on.
    if (EnablesFileItems(reader.Get(row, "Filesize"))) {
      const std::string file_name = reader.Get(row, "Filename");
      if (!file_name.empty()) AppendItem(items, kFileName, file_name);
      const std::string md5 = reader.Get(row, "MD5");
      // The value must decode to at least one byte to count, but the item holds the feed's own
      // text, not the decoded bytes.
      if (!platform::HexToBytes(md5).empty()) AppendItem(items, kFileMd5, md5);
    }
    AppendResourceItems(items, reader.Get(row, "MalwareDownloadResources"));
    AppendResourceItems(items, reader.Get(row, "MalwareConnectionResources"));
    // Skipped before the serial is raised, so the numbers in the file names have no gaps.
    if (items.empty()) continue;

    const std::string document =
        WriteDocument({source, info_source, malware_class, now.time, report_date}, items);

    wchar_t number[16];
    std::swprintf(number, 16, L"%08u", serial);
    const std::wstring name = output_folder + feed + L"_" + number + L".ioc";
    if (const DWORD error = platform::fs::WriteFileBytes(name, document.data(), document.size()))
      throw std::runtime_error("Unable to write '" + Narrow(name) + "': error=0x" + Hex(error));
    ++serial;
    OfflineLog(400, "created output file '" + Narrow(name) + "' validated=" +
                        (ValidatesAgainstSchemas(name, schema_folder) ? "true" : "false"));
  }
  OfflineLog(400, "file '" + Narrow(path) + "' was processed: raw=" + std::to_string(serial));
  // The serial is that of the next document: after two written documents it stands at 3 and the
  // result is 2.
  return serial - 1;
}

}  // namespace feeds

po::options_description ConvertIocOptions() {
  po::options_description group("IOC convertor options");
  group.add_options()("output", po::wvalue<std::wstring>(), "Output folder")(
      "format", po::wvalue<std::wstring>(), "Output format");
  return group;
}

int ConvertIocCommand(const po::variables_map& options, std::ostream& out) {
  return ConvertIocCommand(options, out, winapi::get_module_file_name());
}

int ConvertIocCommand(const po::variables_map& options, std::ostream& out,
                      const std::wstring& schema_folder) {
  const auto print = [&out](const char* text) { out << text << std::endl; };
  std::string format =
      options.count("convert-ioc") ? options["convert-ioc"].as<std::string>() : std::string();
  // Case is folded, so "FincertCSV" passes. The cast to unsigned char is needed because tolower is
  // undefined for negative values other than EOF.
  for (auto& c : format) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (format != "fincertcsv") {
    print("Invalid argument: should be fincertcsv");
    return 4;
  }
  // A missing option gives 1, an unusable value 4. The order of the checks decides which message
  // appears when several things are wrong.
  if (!options.count("input-params")) {
    print("failed: path or file are required");
    return 1;
  }
  if (!options.count("output")) {
    print("failed: output path is required");
    return 1;
  }
  std::wstring output = options["output"].as<std::wstring>();
  // Has to come before the call of back() below, which needs a non-empty string.
  if (output.empty()) {
    print("failed: output is empty");
    return 4;
  }
  const DWORD output_attributes = platform::fs::GetFileAttributes(output);
  if (output_attributes == platform::fs::INVALID_FILE_ATTRIBUTES) {
    print("failed: output is invalid or does not exist");
    return 4;
  }
  if (!(output_attributes & platform::fs::FILE_ATTRIBUTE_DIRECTORY)) {
    print("failed: output sould be a directory");
    return 4;
  }
  // File names are appended to the folder directly, so "C:\out" must become "C:\out\" here.
  if (output.back() != L'\\' && output.back() != L'/') output += L'\\';

  std::vector<std::wstring> files;
  for (const auto& path : options["input-params"].as<std::vector<std::wstring>>()) {
    const DWORD attributes = platform::fs::GetFileAttributes(path);
    // A missing path is logged and skipped without changing the exit code, as long as at least one
    // file is left.
    if (attributes == platform::fs::INVALID_FILE_ATTRIBUTES) {
      feeds::OfflineLog(200, "Unable to get file '" + feeds::Narrow(path) + "': error=0x" +
                                 feeds::Hex(platform::GetLastError()));
      continue;
    }
    // Folders are passed over, not searched for feeds.
    if (attributes & platform::fs::FILE_ATTRIBUTE_DIRECTORY) continue;
    feeds::OfflineLog(400, "add to processing the file '" + feeds::Narrow(path) + "'");
    files.push_back(path);
  }
  if (files.empty()) {
    print("failed: required files to converting are not present");
    return 5;
  }

  // One failure settles the exit code: later feeds are still converted but never set it back to 0.
  int result = 0;
  for (const auto& path : files) {
    try {
      feeds::ConvertFincertFeed(path, output, schema_folder);
    } catch (const std::exception& e) {
      feeds::OfflineLog(200, "Unable to process '" + feeds::Narrow(path) + "': " + e.what());
      result = 11;
    }
  }
  return result;
}

}  // namespace agent
