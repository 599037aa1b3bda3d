// The builders of the central server's tasks that need no rule files.
#include "dorran/taskcreate_family.h"
#include "dorran/tasksettings.h"
#include "tool/system_audit/convertor.h"

namespace taskcreate {

namespace {

using namespace family;

struct GetFileRow {
  using Record = GetFileSettings;
  static constexpr const char* kWord = "get-file";
  static constexpr bool kSchedule = false;
  static constexpr bool kRunAs = true;
  static Record Parse(const value& s, const FileFetcher*) {
    return tasksettings::ParseGetFileSettings(s);
  }
  static void Fields(std::string& line, const Record& r, const value&, bool) {
    line += ", path = " + Narrow(r.Path) + ", hash = " + TextOrNone(r.Hash);
  }
};

template <class T, const char* Word, bool Schedule>
struct QuarantineIdRow {
  using Record = T;
  static constexpr const char* kWord = Word;
  static constexpr bool kSchedule = Schedule;
  static Record Parse(const value& s, const FileFetcher*) {
    return tasksettings::ParseQuarantineFileId<T>(s);
  }
  static void Fields(std::string& line, const Record& r, const value&, bool) {
    line += ", uuid = " + Narrow(r.UUID);
  }
};
constexpr char kGetQuarantineFile[] = "get-quarantine-file";
constexpr char kRestoreQuarantineFile[] = "restore-quarantine-file";
constexpr char kDeleteQuarantineFile[] = "delete-quarantine-file";
struct GetQuarantineFileRow : QuarantineIdRow<QuarantineGetSettings, kGetQuarantineFile, false> {
  static constexpr bool kRunAs = false;
};
struct RestoreQuarantineFileRow
    : QuarantineIdRow<QuarantineRestoreSettings, kRestoreQuarantineFile, true> {
  static constexpr bool kRunAs = true;
};
struct DeleteQuarantineFileRow
    : QuarantineIdRow<QuarantineDeleteSettings, kDeleteQuarantineFile, true> {
  static constexpr bool kRunAs = false;
};

struct TerminateProcessRow {
  using Record = TerminateProcessSettings;
  static constexpr const char* kWord = "terminate-process";
  static constexpr bool kSchedule = true;
  static constexpr bool kRunAs = true;
  static Record Parse(const value& s, const FileFetcher*) {
    return tasksettings::ParseTerminateProcessSettings(s);
  }
  static void Fields(std::string& line, const Record& r, const value&, bool) {
    line += ", path = " + Narrow(r.Path) + ", hash = " + TextOrNone(r.Hash) +
            ", upid = " + std::to_string(r.UniqueID);
  }
};

struct QuarantineFileRow {
  using Record = QuarantineAddSettings;
  static constexpr const char* kWord = "quarantine-file";
  static constexpr bool kSchedule = true;
  static constexpr bool kRunAs = true;
  static Record Parse(const value& s, const FileFetcher*) {
    return tasksettings::ParseFileObjectSettings(s);
  }
  static void Fields(std::string& line, const Record& r, const value&, bool) {
    line += ", path = " + Narrow(r.Path) + ", hash = " + TextOrNone(r.Hash) +
            ", remove = " + Bool(r.Remove);
  }
};

struct DeleteFileRow {
  using Record = RemoveFileSettings;
  static constexpr const char* kWord = "delete-file";
  static constexpr bool kSchedule = true;
  static constexpr bool kRunAs = true;
  static Record Parse(const value& s, const FileFetcher*) {
    return tasksettings::ParseRemoveFileSettings(s);
  }
  static void Fields(std::string& line, const Record& r, const value&, bool) {
    // The parser makes exactly one source record.
    const RemoveFileSource& source = *r.SourceInfo[0];
    line += ", path = " + Narrow(source.Path) + ", hash = " + TextOrNone(source.Hash);
  }
};

struct RunProcessRow {
  using Record = ExecuteCommandSettings;
  static constexpr const char* kWord = "run-process";
  static constexpr bool kSchedule = true;
  static constexpr bool kRunAs = true;
  static Record Parse(const value& s, const FileFetcher*) {
    return tasksettings::ParseExecuteCommandSettings(s);
  }
  static void Fields(std::string& line, const Record& r, const value&, bool) {
    line += ", exe = " + Narrow(r.Executable) + ", args = " + TextOrNone(r.Arguments) +
            ", cwd = " + TextOrNone(r.WorkingDirectory);
  }
};

struct GetForensicRow {
  using Record = GetForensicSettings;
  static constexpr const char* kWord = "get-forensic";
  static constexpr bool kSchedule = false;
  static constexpr bool kRunAs = false;
  static Record Parse(const value& s, const FileFetcher*) {
    return tasksettings::ParseGetForensicSettings(s);
  }
  static void Fields(std::string& line, const Record& r, const value&, bool) {
    const ForensicFilesOptions& f = r.FilesSettings;
    line += ", collect autoruns = " + Bool(r.AutorunsSettings.Collect) +
            ", collect processes = " + Bool(r.ProcessesSettings.Collect) +
            ", collect files = " + Bool(f.Collect) + ", case sensitive = " + Bool(f.CaseSensitive) +
            ", depth max = " + std::to_string(f.DepthMax) +
            ", files max = " + std::to_string(f.FilesMax) +
            ", alternate data streams = " + Bool(f.IncludeAlternateDataStreams) +
            ", include directories = " + JoinStrings(f.IncludeDirectories) +
            ", include files = " + JoinStrings(f.IncludeFiles) +
            ", exclude directories = " + JoinStrings(f.ExcludeDirectories) +
            ", exclude files = " + JoinStrings(f.ExcludeFiles);
  }
};

struct ServiceControlRow {
  using Record = ServiceControlSettings;
  static constexpr const char* kWord = "service-control";
  static constexpr bool kSchedule = false;
  static constexpr bool kRunAs = false;
  // A service operation must say whether it starts at once.
  static constexpr bool kStartNowRequired = true;
  static Record Parse(const value& s, const FileFetcher*) {
    return tasksettings::ParseServiceControlSettings(s);
  }
  static void Fields(std::string& line, const Record& r, const value&, bool) {
    line += ", service name = " + Narrow(r.ServiceName) +
            ", control code = " + std::to_string(r.ControlCode) +
            ", start type = " + std::to_string(r.StartType) + ", MD5 = " + DigestOrNone(r.MD5) +
            ", SHA256 = " + DigestOrNone(r.SHA256);
  }
};

}  // namespace

#define VELTA_TASK_BUILDERS(NAME, ROW)                                       \
  CreateTask Build##NAME##Task(std::wstring ptid, const value& settings) {   \
    return Create<ROW>(std::move(ptid), settings, nullptr);                  \
  }                                                                          \
  UpdateTask Build##NAME##Update(std::wstring ptid, const value& settings) { \
    return Update<ROW>(std::move(ptid), settings, nullptr);                  \
  }

VELTA_TASK_BUILDERS(GetFile, GetFileRow)
VELTA_TASK_BUILDERS(GetQuarantineFile, GetQuarantineFileRow)
VELTA_TASK_BUILDERS(TerminateProcess, TerminateProcessRow)
VELTA_TASK_BUILDERS(QuarantineFile, QuarantineFileRow)
VELTA_TASK_BUILDERS(DeleteFile, DeleteFileRow)
VELTA_TASK_BUILDERS(RestoreQuarantineFile, RestoreQuarantineFileRow)
VELTA_TASK_BUILDERS(DeleteQuarantineFile, DeleteQuarantineFileRow)
VELTA_TASK_BUILDERS(RunProcess, RunProcessRow)
VELTA_TASK_BUILDERS(GetForensic, GetForensicRow)
VELTA_TASK_BUILDERS(ServiceControl, ServiceControlRow)

#undef VELTA_TASK_BUILDERS

std::wstring MakeTaskName(const std::string& type_word) {
  return platform::Utf8ToWide(type_word) + L"@at=" +
         std::to_wstring(VELTA::Settings::CurrentUnixSeconds());
}

std::string TextOrNone(const std::wstring& text) {
  return text.empty() ? std::string("<none>") : Narrow(text);
}

std::string DigestOrNone(const std::vector<std::uint8_t>& digest) {
  return digest.empty() ? std::string("<none>") : system_audit::convertor::to_hex_string(digest);
}

std::string JoinStrings(const std::vector<std::wstring>& texts) {
  if (texts.empty()) return "<none>";
  std::string joined;
  for (const std::wstring& text : texts) joined += Narrow(text) + ";";
  return joined;
}

std::string JoinJsonStrings(const value& array) {
  if (!array.is_array()) return "<invalid>";
  if (array.size() == 0) return "<none>";
  std::string joined;
  for (const value& element : array.as_array())
    joined += (element.is_string() ? element.as_string() : std::string("<invalid>")) + ";";
  return joined;
}

std::string JoinIocFiles(const value& array) {
  if (!array.is_array()) return "<invalid>";
  if (array.size() == 0) return "<none>";
  auto text = [](const value& record, const char* key) -> const std::string* {
    if (!record.has_field(key)) return nullptr;
    const value& member = record.at(key);
    return member.is_string() ? &member.as_string() : nullptr;
  };
  std::string joined;
  for (const value& record : array.as_array()) {
    const std::string* type = record.is_object() ? text(record, "fileType") : nullptr;
    const std::string* id = record.is_object() ? text(record, "fileId") : nullptr;
    joined += type && id ? "<" + *type + "," + *id + ">;" : std::string("<invalid>;");
  }
  return joined;
}

}  // namespace taskcreate
