// The scheduled-task processor: every registered task of the Task Scheduler,
// hidden ones included, with the programs and class ids of its actions.
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "platform/base/text.h"
#include "platform/taskschd/task_service.h"
#include "platform/xml/variant.h"
#include "tool/system_audit/autoruns/processor_frame.h"
#include "tool/system_audit/autoruns/reg_key_processor.h"

namespace system_audit::autoruns::detail {

namespace {

namespace taskschd = platform::taskschd;
using platform::xml::Variant;

std::wstring hex(unsigned long value) {
  // Room for "0x", the sixteen digits of a 64-bit value and the closing zero.
  wchar_t text[24];
  std::swprintf(text, sizeof text / sizeof text[0], L"0x%lx", value);
  return text;
}

// The cast to 32 bits comes first: a failing HRESULT is negative and would be sign-extended where
// unsigned long has 64 bits, turning 0x80070005 into 0xffffffff80070005.
std::wstring hr_text(HRESULT hr) {
  return hex(static_cast<std::uint32_t>(hr));
}

void log_hr(const wchar_t* text, HRESULT hr) {
  // Checked first so that no text is built when logging is off.
  if (log_enabled()) log_line({text + hr_text(hr)});
}

// The task and folder collections take their index as a variant, unlike the action collection,
// which takes a plain LONG.
Variant index_of(LONG index) {
  return Variant::Signed(platform::xml::VT_I4, index);
}

// The text a typed view of the action holds; nothing, with the failing
// step's line, when the view or its text cannot be had.
template <typename View>
std::optional<std::wstring> action_text(const taskschd::Action& action,
                                        HRESULT (View::*get)(std::wstring*) const,
                                        const wchar_t* no_view, const wchar_t* no_text) {
  std::shared_ptr<View> view;
  HRESULT hr = action.QueryInterface(&view);
  // A call that succeeds but hands back no view is treated as a failure too, so the pointer is
  // valid when the getter runs through it.
  if (FAILED(hr) || !view) {
    log_hr(no_view, hr);
    return std::nullopt;
  }
  std::wstring text;
  hr = ((*view).*get)(&text);
  if (FAILED(hr)) {
    log_hr(no_text, hr);
    return std::nullopt;
  }
  return text;
}

// A task's record: its name as key, the action's text as a REG_SZ value.
entry task_record(areas::type area, const std::wstring& name, const std::wstring& text) {
  // The key is a task name here, not a registry path, and the value holds the text as registered,
  // before any variable is expanded.
  entry record = record_for(area, name);
  record.value = platform::Utf16LeEncode(text);
  record.value_type = kRegSzType;
  return record;
}

}  // namespace

// Needs nothing but the area, as there is no registry location to read. A scheduler that cannot be
// reached gives true, so it does not end the scan; false is kept for a stop.
bool reg_key_processor::a_28(areas::type area, const std::wstring&, const std::wstring&,
                             const std::wstring&, const std::wstring&, const std::wstring&) {
  log_line({L"a_28 : beg"});
  try {
    std::shared_ptr<taskschd::TaskService> service;
    HRESULT hr = taskschd::CreateTaskService(&service);
    if (FAILED(hr) || !service) {
      log_hr(L"a_28 : ITaskService not created : hr : ", hr);
      return true;
    }
    // Four empty variants mean the local computer and the current user. The service must be
    // connected before a folder can be asked for.
    hr = service->Connect(Variant{}, Variant{}, Variant{}, Variant{});
    if (FAILED(hr)) {
      log_hr(L"a_28 : ITaskService not connected : hr : ", hr);
      return true;
    }
    std::shared_ptr<taskschd::TaskFolder> root;
    hr = service->GetFolder(L"\\", &root);
    if (FAILED(hr) || !root) {
      log_hr(L"a_28 : ITaskFolder not created : hr : ", hr);
      return true;
    }
    // est returns nothing, so a stop arrives as an exception. Any other exception ends the walk
    // early but still leads to the end line and true.
    est(area, *root);
  } catch (const scan_stopped_exception&) {
    log_line({L"a_28 : stopped"});
    return false;
  } catch (const std::exception&) {
  }
  log_line({L"a_28 : end"});
  return true;
}

// Handles the folder's own tasks first and then calls itself for each subfolder. A step that fails
// for one task or action is logged and skips just that one, so the rest are still read.
void reg_key_processor::est(areas::type area, const taskschd::TaskFolder& folder, unsigned depth) {
  std::shared_ptr<taskschd::RegisteredTaskCollection> tasks;
  HRESULT hr = folder.GetTasks(taskschd::TASK_ENUM_HIDDEN, &tasks);
  // Returning here leaves out the subfolders as well, whereas a failed count below skips only the
  // tasks.
  if (FAILED(hr) || !tasks) {
    log_hr(L"a_28 : est : IRegisteredTaskCollection not created : hr : ", hr);
    return;
  }
  LONG task_count = 0;
  hr = tasks->get_Count(&task_count);
  if (FAILED(hr)) {
    log_hr(L"a_28 : est : task count not got : hr : ", hr);
  } else {
    log_line({L"a_28 : est : task count: " + std::to_wstring(task_count)});
    // Task Scheduler collections count from 1, so three tasks are read as 3, 2, 1 and index 0 is
    // never asked for.
    for (LONG i = task_count; i >= 1; --i) {
      check_stop();
      std::shared_ptr<taskschd::RegisteredTask> task;
      hr = tasks->get_Item(index_of(i), &task);
      if (FAILED(hr) || !task) {
        log_hr(L"a_28 : est : IRegisteredTask not created : hr : ", hr);
        continue;
      }
      std::wstring name;
      hr = task->get_Name(&name);
      if (FAILED(hr)) {
        log_hr(L"a_28 : est : task name not got : hr : ", hr);
        continue;
      }
      log_line({L"a_28 : est : task : ", name});
      std::shared_ptr<taskschd::TaskDefinition> definition;
      hr = task->get_Definition(&definition);
      if (FAILED(hr) || !definition) {
        log_hr(L"a_28 : est : task definition not got : hr : ", hr);
        continue;
      }
      std::shared_ptr<taskschd::ActionCollection> actions;
      hr = definition->get_Actions(&actions);
      if (FAILED(hr) || !actions) {
        log_hr(L"a_28 : est : action collection not got : hr : ", hr);
        continue;
      }
      LONG action_count = 0;
      hr = actions->get_Count(&action_count);
      if (FAILED(hr)) {
        log_hr(L"a_28 : est : action count not got : hr : ", hr);
        continue;
      }
      log_line({L"a_28 : est : action count  : " + std::to_wstring(action_count)});
      for (LONG a = action_count; a >= 1; --a) {
        check_stop();
        std::shared_ptr<taskschd::Action> action;
        hr = actions->get_Item(a, &action);
        if (FAILED(hr) || !action) {
          log_hr(L"a_28 : est : action not got : hr : ", hr);
          continue;
        }
        taskschd::TASK_ACTION_TYPE type{};
        hr = action->get_Type(&type);
        if (FAILED(hr)) {
          log_hr(L"a_28 : est : action type not got : hr : ", hr);
          continue;
        }
        log_line({L"a_28 : est : action type : " + hex(static_cast<unsigned long>(type))});
        // Other action types leave only the type line in the log and make no record.
        if (type == taskschd::TASK_ACTION_EXEC) {
          const auto path = action_text<taskschd::ExecAction>(
              *action, &taskschd::ExecAction::get_Path, L"a_28 : est : exec action not got : hr : ",
              L"a_28 : est : exec path not got : hr : ");
          if (!path) continue;
          log_line({L"a_28 : est : task : ", name, L" exec path : ", *path});
          entry record = task_record(area, name, *path);
          // Expanded in a copy, so the record still shows the path as the task has it.
          std::wstring program = *path;
          pr_env(program);
          // The text is a single program path, so it goes straight to cfe and is not split into
          // tokens. stop_unless carries a false answer out of the nested loops.
          stop_unless(cfe(record, program));
        } else if (type == taskschd::TASK_ACTION_COM_HANDLER) {
          const auto class_id = action_text<taskschd::ComHandlerAction>(
              *action, &taskschd::ComHandlerAction::get_ClassId,
              L"a_28 : est : COM action not got : hr : ",
              L"a_28 : est : COM action clsId not got : hr : ");
          if (!class_id) continue;
          log_line({L"a_28 : est : task : ", name, L" clsId : ", *class_id});
          // get_ar_by_clsid reports from a copy whose key it sets to the class's InProcServer32
          // path, so a hit appears under that path and not under the task's name. A class id
          // already seen in this scan adds nothing.
          const entry record = task_record(area, name, *class_id);
          stop_unless(get_ar_by_clsid(record, *class_id));
        }
      }
    }
  }
  std::shared_ptr<taskschd::TaskFolderCollection> folders;
  // The argument is reserved by the Task Scheduler and has to be zero.
  hr = folder.GetFolders(0, &folders);
  if (FAILED(hr) || !folders) {
    log_hr(L"a_28 : est : folder collection not got : hr : ", hr);
    return;
  }
  LONG folder_count = 0;
  hr = folders->get_Count(&folder_count);
  if (FAILED(hr)) {
    log_hr(L"a_28 : est : folder collection count not got : hr : ", hr);
    return;
  }
  log_line({L"a_28 : est : folder count  : " + std::to_wstring(folder_count)});
  for (LONG i = folder_count; i >= 1; --i) {
    // The shared pointer keeps this subfolder alive while the nested call works on it by
    // reference.
    std::shared_ptr<taskschd::TaskFolder> sub;
    hr = folders->get_Item(index_of(i), &sub);
    if (FAILED(hr) || !sub) {
      log_hr(L"a_28 : est : ITaskFolder not created : hr : ", hr);
      continue;
    }
    // Task folders are files any administrator can make: a nesting deeper
    // than the walk allows is left out rather than followed.
    if (depth + 1 >= max_task_folder_depth) {
      std::wstring path;
      sub->get_Path(&path);
      log_line({L"a_28 : est : folder too deep : ", path});
    } else {
      est(area, *sub, depth + 1);
    }
    check_stop();
  }
}

}  // namespace system_audit::autoruns::detail
