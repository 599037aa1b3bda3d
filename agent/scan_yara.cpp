// The scan-yara command: a YARA scan in the main service with the rule files
// the administrator gives, run as a temporary task; prints every object that
// matched with its rules, their meta data and the matched strings.
#include <cwctype>
#include <iomanip>
#include <sstream>
#include <string_view>

#include "agent/agent_log.h"
#include "agent/console.h"
#include "agent/result_codes.h"
#include "agent/task_archive.h"
#include "agent/task_commands.h"
#include "agent/temporary_task.h"
#include "agent/utils.h"
#include "platform/base/text.h"
#include "settings/tasks/yara_result.h"

namespace agent {

namespace rc = VELTA::Shell::ResultCodes;
namespace vs = VELTA::Settings;
namespace tasks = VELTA::Shell::Tasks;

// The value type given to each option here must match the type the reading code asks for:
// as<std::uint32_t>() on an option declared with another type throws. The yes/no options are plain
// text and become a bool only in EnableOption.
po::options_description ScanYaraOptions() {
  po::options_description group = options::Group("Scan YARA options");
  group.add_options()                                                                     //
      ("path", options::WideText(), "Folder of rule files (*.yar, *.yara)")               //
      ("recursive", options::WideText(), "Scan folders recursively <yes|no>")             //
      ("max-rules", options::Unsigned32(), "Maximum number of rules (0: no limit)")       //
      ("max-size", options::Unsigned64(), "Maximum file size (0: no limit)")              //
      ("timeout", options::Unsigned32(), "Time-out per file in seconds (0: none)")        //
      ("fast-scan", options::WideText(), "Fast scan <yes|no>")                            //
      ("tag-hint", options::WideText(), "Report only rules with a matching tag")          //
      ("id-hint", options::WideText(), "Report only rules with a matching name")          //
      ("scan-folders", options::WideTextMultitoken(), "Folders to scan (@file: a list)")  //
      ("excludes", options::WideTextMultitoken(), "Objects to exclude (@file: a list)")   //
      ("includes", options::WideTextMultitoken(), "Objects to include (@file: a list)")   //
      ("scan-process", options::WideText(), "Process name to scan")                       //
      ("scan-memory", options::WideText(), "Scan memory <yes|no>");
  return group;
}

namespace {

// The text of a list file: UTF-16LE after its byte-order mark, otherwise
// UTF-8 (with or without its mark), so that folder names outside ASCII name
// the folders the administrator wrote.
std::wstring ListFileText(const std::vector<std::uint8_t>& bytes) {
  // The size test comes first, so a file of zero or one byte is never indexed and goes down the
  // UTF-8 path. The two mark bytes are skipped because they are not part of the text.
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE)
    return platform::Utf16LeDecode(bytes.data() + 2, bytes.size() - 2);
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // substr clips to the length of the text, so a file shorter than three bytes needs no test of
  // its own. A mark left in place would become the first character of the first entry, which would
  // then name no real folder.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return platform::Utf8ToWide(text);
}

// The entries of a list file: one line's words joined by single blanks.
std::vector<std::wstring> ReadListFile(const std::wstring& path) {
  const std::wstring text = ListFileText(utils::ReadFileToBuffer(path));
  std::vector<std::wstring> entries;
  std::wstring entry;
  std::wstring word;
  // Moves the finished word into the entry, and closes the entry unless a blank follows. For
  // "C:\Program Files" and a line end, the blank leaves "C:\Program" open, and the line end adds
  // "Files" and stores "C:\Program Files". An empty word returns at once, so a run of blanks adds
  // one blank, and the second character of a CR LF pair stores no empty entry.
  const auto end_word = [&](bool continues) {
    if (word.empty()) return;
    if (!entry.empty()) entry += L' ';
    entry += word;
    word.clear();
    if (continues) return;
    entries.push_back(entry);
    entry.clear();
  };
  for (const wchar_t c : text) {
    if (std::iswspace(c)) {
      end_word(c == L' ');
    } else {
      word += c;
    }
  }
  // The last word has no whitespace after it when the file ends without a line break, so it is
  // closed here.
  end_word(false);
  // Text that ends in a blank leaves its entry open with no word pending. The call above then
  // returns early, and this line stores the entry.
  if (!entry.empty()) entries.push_back(entry);
  return entries;
}

// The option must be present, since as<>() throws on a missing value; callers test vm.count first.
// The order of the command line is kept, with the entries of a list file put in at the place of
// its @ element. Entries read from a file are not expanded again, even if they start with @.
std::vector<std::wstring> ExpandedList(const po::variables_map& vm, const char* name) {
  std::vector<std::wstring> out;
  for (const std::wstring& element : vm[name].as<std::vector<std::wstring>>()) {
    if (!element.empty() && element[0] == L'@') {
      for (std::wstring& entry : ReadListFile(element.substr(1))) out.push_back(std::move(entry));
    } else {
      out.push_back(element);
    }
  }
  return out;
}

// Has the same precondition as ExpandedList: the option must have been given.
bool EnableOption(const po::variables_map& vm, const char* name) {
  return utils::IsEnableValue(vm[name].as<std::wstring>());
}

void PrintScanResult(std::wostringstream& out, const vs::YaraScannerResult::ScanResult& scan) {
  out << L"Object Name: " << scan.ObjectName << L"\n";
  for (const auto& rule : scan.Rules) {
    out << L"Rule Name: " << rule->Name << L"\n";
    out << L"++ Meta:" << L"\n";
    // The width set by setw holds for one output only, so it is set again for each Id, which is
    // padded to 30 characters; the value after it is not padded.
    for (const auto& meta : rule->Meta)
      out << L" |- " << std::setw(30) << meta->Id << L": " << meta->Value << L"\n";
    out << L"+ Matched results:" << L"\n";
    for (const auto& match : rule->Matches) {
      out << L" |-offset:" << match->Offset << L"\n";
      out << L" |-data  :" << match->Data << L"\n";
    }
  }
}

}  // namespace

// Returns an empty vector when nothing was added, which the caller takes as the sign that there
// are no rules. Extensions are passed without a dot.
std::vector<std::uint8_t> PackRuleFiles(const std::vector<std::wstring>& files,
                                        const std::wstring& folder,
                                        const std::vector<std::wstring>& extensions) {
  TaskArchive archive;
  std::size_t count = 0;
  for (const std::wstring& file : files) {
    const std::uint32_t attributes = FileAttributesLogged(file);
    // 0xFFFFFFFF is what Windows reports when the attributes cannot be read. Such a name is
    // skipped, as a folder is, and the remaining files are still packed.
    if (attributes == 0xFFFFFFFFu || IsFolder(attributes)) continue;
    AGENT_LOG(400) << "Compress file '" << platform::WideToUtf8(file) << "'";
    archive.Add(file);
    AGENT_LOG(400) << "Compression was successfully finished";
    ++count;
  }
  // Only a folder the administrator named is walked: without one, the rule
  // files of the working folder would go to the service unasked.
  if (!folder.empty()) {
    AGENT_LOG(400) << "Compress folder '" << platform::WideToUtf8(folder) << "'";
    for (const std::wstring& file : FilesWithExtensions(folder, extensions)) {
      AGENT_LOG(400) << "Compress file '" << platform::WideToUtf8(file) << "' from folder";
      archive.Add(file);
      ++count;
    }
    AGENT_LOG(400) << "Compression was successfully finished";
  }
  // The count decides, not the size of the archive, so the result for no files does not depend on
  // what an archive without entries looks like.
  if (count == 0) {
    AGENT_LOG(300) << "zip file is empty";
    return {};
  }
  return archive.Take();
}

int ScanYaraCommand(po::variables_map& vm) {
  VELTA::SystemMonitorAgentController controller;
  // A refusal shows in the status of the next call.
  controller.RegisterTrustedClient();
  // Either source of rules is enough, and both may be given together; PackRuleFiles puts them into
  // one archive.
  if (vm.count("path") == 0 && vm.count("input-params") == 0) {
    PrintMessage("failed: path or *.yar(a) file(s) are required");
    return rc::InvalidSyntax;
  }
  if (const int code = CheckPathOption(vm); code != 0) return code;
  const std::wstring folder = WideOption(vm, "path");

  // An option that is not given leaves its field at the default of the settings type.
  vs::YaraScannerSettings settings;
  if (vm.count("recursive") != 0) settings.Recursive = EnableOption(vm, "recursive");
  if (vm.count("max-rules") != 0) settings.MaxRules = vm["max-rules"].as<std::uint32_t>();
  if (vm.count("max-size") != 0) settings.MaxFileSize = vm["max-size"].as<std::uint64_t>();
  if (vm.count("timeout") != 0) settings.Timeout = vm["timeout"].as<std::uint32_t>();
  if (vm.count("fast-scan") != 0) settings.FastScan = EnableOption(vm, "fast-scan");
  if (vm.count("tag-hint") != 0) settings.TagHints = WideOption(vm, "tag-hint");
  if (vm.count("id-hint") != 0) settings.IdHints = WideOption(vm, "id-hint");
  if (vm.count("scan-memory") != 0) settings.ScanMemory = EnableOption(vm, "scan-memory");
  if (vm.count("scan-folders") != 0) {
    settings.ScanFiles = true;
    settings.Folders = ExpandedList(vm, "scan-folders");
  }
  // The process name shares the Folders list with the folders. This must stay after the
  // scan-folders step, whose assignment replaces the whole list: folder C:\A and process x.exe
  // give {C:\A, x.exe} with both scan flags set.
  if (vm.count("scan-process") != 0) {
    settings.ScanProcesses = true;
    settings.Folders.push_back(WideOption(vm, "scan-process"));
  }
  if (vm.count("excludes") != 0) settings.Excludes = ExpandedList(vm, "excludes");
  if (vm.count("includes") != 0) settings.Includes = ExpandedList(vm, "includes");
  // Tests the flags and not the options, so "--scan-memory no" alone counts as naming nothing.
  // Recursive is then set even over "--recursive no".
  if (!settings.ScanFiles && !settings.ScanMemory && !settings.ScanProcesses) {
    // Nothing named: the whole computer, recursively.
    settings.ScanFiles = true;
    settings.Recursive = true;
  }
  const std::vector<std::wstring> files = vm.count("input-params") != 0
                                              ? vm["input-params"].as<std::vector<std::wstring>>()
                                              : std::vector<std::wstring>();
  // The rules travel inside the settings as archive bytes, so they must be packed before the
  // settings are turned into the request's blob.
  settings.YaraRules = PackRuleFiles(files, folder, {L"yar", L"yara"});
  if (settings.YaraRules.empty()) {
    PrintMessage("failed: unable to load YARA rule(s)");
    return rc::FolderNotFound;
  }

  tasks::TemporaryTaskRequest request;
  request.type = 0x1007;
  request.name = L"scan-yara@agent=1";
  request.description = L"scan-yara:agent";
  request.settings = tasks::TaskRecordBlob(settings);
  // The wait for the task has no limit here; the timeout option is a separate value, applied per
  // file, that goes with the settings.
  request.wait = tasks::TaskWait::Infinite;
  // The handler turns the result into one report: the header, then file matches, then memory
  // matches in the same layout. It returns Success with or without matches.
  return tasks::RunRecordTask<vs::YaraScannerResult>(
      controller, request, [](const vs::YaraScannerResult& result) {
        std::wostringstream out;
        out << L"Error  : " << result.SystemErrorCode << L"\n"
            << L"Comment: " << result.Comment << L"\n"
            << std::wstring(89, L'=') << L"\n";
        for (const auto& scan : result.FilesScanResult) PrintScanResult(out, *scan);
        for (const auto& scan : result.MemoryScanResult) PrintScanResult(out, *scan);
        // Printed only when both lists are empty; a match in memory alone is enough to leave it
        // out.
        if (result.FilesScanResult.empty() && result.MemoryScanResult.empty())
          out << L"No matches." << L"\n";
        WriteW(out.str());
        ConsoleStream().flush();
        return rc::Success;
      });
}

}  // namespace agent
