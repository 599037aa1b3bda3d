// The reader of a task file in the task store's form: a <Task> document in
// the Task Scheduler namespace, UTF-16LE with its byte-order mark as the
// service writes it, or UTF-8. Task files are outside input: documents over
// 1 MiB, with a document type declaration, nested deeper than 64 levels or not
// well formed are refused whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/win_types.h"

namespace platform::taskschd {

enum TASK_ACTION_TYPE : int {
  TASK_ACTION_EXEC = 0,
  TASK_ACTION_COM_HANDLER = 5,
  TASK_ACTION_SEND_EMAIL = 6,
  TASK_ACTION_SHOW_MESSAGE = 7,
};

// The task XML is not a task document (no <Task> root, an action of no known kind).
inline constexpr HRESULT SCHED_E_MALFORMEDXML = static_cast<HRESULT>(0x8004131Au);
// A file larger than kMaxTaskFileBytes.
inline constexpr HRESULT SCHED_E_TASK_FILE_TOO_LARGE = HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
inline constexpr std::size_t kMaxTaskFileBytes = 1024 * 1024;

struct TaskActionRecord {
  TASK_ACTION_TYPE type = TASK_ACTION_EXEC;
  std::wstring id;
  // Exec.
  std::wstring path, arguments, working_directory;
  // ComHandler.
  std::wstring class_id, data;
};

struct TaskDocument {
  std::wstring uri, author, description;
  bool hidden = false;
  bool enabled = true;
  std::vector<TaskActionRecord> actions;  // in document order
  std::wstring xml;                       // the document's text
};

// S_OK with the document; the XML reader's code (XML_E_DTDPROHIBITED,
// XML_E_TOO_DEEP, XML_E_INVALID), SCHED_E_TASK_FILE_TOO_LARGE or
// SCHED_E_MALFORMEDXML otherwise.
HRESULT ReadTaskXml(const std::uint8_t* data, std::size_t size, TaskDocument* task);

}  // namespace platform::taskschd
