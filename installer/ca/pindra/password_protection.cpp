// CheckIfPasswordRequired, UnHexPassword, StopVelta and UnprotectVelta: the
// main service's product password and launch protection, got past through
// the command-line utility before its files are replaced.
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "installer/ca/common/custom_action_data.h"
#include "installer/ca/common/helpers.h"
#include "installer/ca/common/input_checks.h"
#include "installer/ca/common/setup.h"
#include "installer/ca/common/test_hooks.h"
#include "installer/ca/pindra/export.h"
#include "installer/ca/pindra/os_version.h"
#include "installer/ca/pindra/service_control.h"
#include "platform/base/error.h"
#include "platform/security/process.h"
#include "platform/security/process_as_user.h"
#include "tool/system/codepage.h"

namespace password_protection {

constexpr const wchar_t* kService = L"velta";

class AgentParameters : public setup::CustomActionData {
 public:
  explicit AgentParameters(const std::wstring& text) : CustomActionData(text, L';', L'=') {
    agent = utility::TrimChar(Get(L"Agent"), L'"');
    password = utility::TrimChar(Get(L"Password"), L'"');
    if (agent.empty())
      throw setup::Exception(setup::kInvalidDataCode, L"The path to 'Agent' is empty!");
    // The utility runs as LocalSystem with the product password: only the
    // product's own, beside the main service's program.
    utility::CheckProgramPath(agent, service_maintenance::ProductFolder(), L"program 'Agent'");
  }
  std::wstring agent;
  std::wstring password;
};

// The command and its form for the log, the password masked.
struct CommandLine {
  std::wstring text;
  std::wstring log_text;

  CommandLine(const AgentParameters& parameters, const std::wstring& argument) {
    text = L"\"" + parameters.agent + L"\" " + argument;
    // The password goes inside the quotes with the command-line escapes, so
    // that a quote or backslash in it reaches the utility as typed instead of
    // ending the argument and adding others.
    const std::wstring password = Escaped(parameters.password);
    if (!password.empty()) text += L" --pwd=\"" + password + L"\"";
    log_text = text;
    if (password.empty()) return;
    for (std::size_t at = log_text.find(password); at != std::wstring::npos;
         at = log_text.find(password, at + 9)) {
      log_text.replace(at, password.size(), L"*********");
    }
  }

  // Inside a quoted argument: backslashes before a quote (or the closing
  // quote) doubled, every quote escaped.
  static std::wstring Escaped(const std::wstring& value) {
    std::wstring out;
    std::size_t backslashes = 0;
    for (wchar_t c : value) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      if (c == L'"') {
        out.append(backslashes * 2 + 1, L'\\');
      } else {
        out.append(backslashes, L'\\');
      }
      backslashes = 0;
      out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out;
  }
};

class Process {
 public:
  explicit Process(logging::ILog& log) : log_(L"", log) {}

  int Run(const CommandLine& command) {
    namespace sec = platform::security;
    logging::ScopedLogger log(L"password_protection::Process::Run", log_);
    sec::STARTUPINFOW startup{};
    startup.cb = 68;
    const DWORD started = sec::CreateProcess(L"", command.text, false, sec::CREATE_NO_WINDOW,
                                             nullptr, L"", &startup, &process_);
    if (started != ERROR_SUCCESS) {
      setup::LogError(started, L"Failed to run command!", log);
      return 2;
    }
    log.Log(L"The command '" + command.log_text + L"' was executed.");
    const int result = WaitForProcess();
    setup::LogError(static_cast<DWORD>(result), L"The command returned", log);
    return result;
  }

 private:
  int WaitForProcess() {
    namespace sec = platform::security;
    logging::ScopedLogger log(L"password_protection::Process::WaitForProcess", log_);
    const DWORD wait = sec::WaitForProcessExit(process_, 60000);
    if (wait == WAIT_TIMEOUT) {
      log.Log(L"Failed to wait for process!");
      setup::test_hooks::Reached(L"password_protection::Process::WaitTimedOut");
      // A utility still at work would go on with the service while the
      // chain undoes its steps (re-protecting the service): it is ended
      // first, and waited for.
      if (const DWORD ended = sec::TerminateProcess(process_, 2); ended != ERROR_SUCCESS) {
        setup::LogError(ended, L"Failed to end the process!", log);
      } else if (sec::WaitForProcessExit(process_, 10000) != ERROR_SUCCESS) {
        log.Log(L"The ended process did not exit!");
      } else {
        log.Log(L"The process was ended.");
      }
      return 2;
    }
    if (wait != ERROR_SUCCESS) {
      setup::LogError(wait, L"Failed to wait for process!", log);
      return 2;
    }
    DWORD code = 0;
    if (const DWORD result = sec::GetExitCodeProcess(process_, &code); result != ERROR_SUCCESS) {
      setup::LogError(result, L"Failed to get exit code", log);
      return 2;
    }
    return static_cast<int>(code);
  }

  logging::ScopedLogger log_;
  platform::security::ProcessHandle process_;
};

bool IsLaunchProtectionSupported() {
  const pindra::OsVersion version;
  return version.version() >= 1000 && version.build() >= 15063;
}

class AbstractAction {
 public:
  explicit AbstractAction(logging::ILog& log) : log_(L"", log) {}
  virtual ~AbstractAction() = default;
  virtual int Run() = 0;
  virtual int Rollback() { return 0; }

 protected:
  logging::ScopedLogger log_;
};

class RemovePplAction : public AbstractAction {
 public:
  RemovePplAction(const AgentParameters& parameters, logging::ILog& log)
      : AbstractAction(log),
        was_protected_(is_service_launch_protected(kService)),
        command_(parameters, L"--ppl=disable") {}

  int Run() override {
    logging::ScopedLogger log(L"password_protection::RemovePplAction::Run", log_);
    if (!was_protected_) {
      log.Log(L"The service is not marked as protected. Nothing to do.");
      return 0;
    }
    return Process(log).Run(command_);
  }

  int Rollback() override {
    logging::ScopedLogger log(L"password_protection::RemovePplAction::Rollback", log_);
    if (!was_protected_) {
      log.Log(L"Service was not marked as protected. Nothing to do!");
      return 0;
    }
    try {
      log.Log(std::wstring(L"Checking if service '") + kService + L"' requires protection...");
      if (!IsLaunchProtectionSupported()) {
        log.Log(L"Operation is not supported by the Operating System! Nothing to do.");
        return 0;
      }
      if (is_service_launch_protected(kService)) {
        log.Log(std::wstring(L"The service '") + kService + L"' is already marked as protected.");
      } else {
        log.Log(std::wstring(L"Protecting service '") + kService + L"'...");
        protect_service_launch(kService);
        log.Log(std::wstring(L"The service '") + kService + L"' is marked as protected.");
      }
      return 0;
    } catch (const setup::Exception& error) {
      setup::LogError(static_cast<DWORD>(error.code()), conv_to_wchar(error.what()), log);
      return 8;
    }
  }

 private:
  bool was_protected_;
  CommandLine command_;
};

class StopServiceAction : public AbstractAction {
 public:
  StopServiceAction(const AgentParameters& parameters, logging::ILog& log)
      : AbstractAction(log), command_(parameters, L"--product=stop") {}

  int Run() override {
    logging::ScopedLogger log(L"password_protection::StopServiceAction::Run", log_);
    log.Log(std::wstring(L"Trying to stop ") + kService + L" via SC...");
    if (service_maintenance::StopService(kService, log)) return 0;
    log.Log(std::wstring(L"Failed to stop ") + kService + L" via SC. Trying to stop " + kService +
            L" via agent.exe...");
    return Process(log).Run(command_);
  }

 private:
  CommandLine command_;
};

class ForwardChain : public AbstractAction {
 public:
  using AbstractAction::AbstractAction;
  void Add(std::shared_ptr<AbstractAction> action) { actions_.push_back(std::move(action)); }

  int Run() override {
    logging::ScopedLogger log(L"password_protection::ForwardChain::Run", log_);
    for (const auto& action : actions_) {
      if (action->Run() == 0) {
        log.Log(L"Action finished successfully. Scheduling rollback action...");
        rollback_.push_front(action);
        continue;
      }
      log.Log(L"Action failed. Running rollback sequence...");
      Rollback();
      return 2;
    }
    return 0;
  }

  int Rollback() override {
    logging::ScopedLogger log(L"password_protection::ForwardChain::Rollback", log_);
    int result = 0;
    for (const auto& action : rollback_) {
      if (action->Rollback() != 0) {
        log.Log(L"Warning: Rollback action failed!");
        result = 2;
      }
    }
    return result;
  }

 private:
  std::vector<std::shared_ptr<AbstractAction>> actions_;
  std::list<std::shared_ptr<AbstractAction>> rollback_;
};

// The password's UTF-16LE bytes as upper-case hexadecimal, low byte first.
std::wstring UnHex(const std::wstring& hex) {
  static const std::wstring kDigits = L"0123456789ABCDEF";
  std::wstring text(hex.size() / 4, L'\0');
  for (std::size_t group = 0; group < hex.size() / 4; ++group) {
    std::size_t d[4];
    bool valid = true;
    for (int i = 0; i < 4; ++i) {
      d[i] = kDigits.find(hex[group * 4 + i]);
      valid = valid && d[i] != std::wstring::npos;
    }
    if (!valid) break;
    text[group] = static_cast<wchar_t>(d[2] * 4096 + d[3] * 256 + d[0] * 16 + d[1]);
  }
  return std::wstring(text.c_str());
}

namespace check_password {

class IPassword {
 public:
  virtual ~IPassword() = default;
  virtual bool IsPasswordRequired() = 0;
};

class PasswordImpl : public IPassword {
 public:
  bool IsPasswordRequired() override {
    return is_service_running(kService) && !service_accepts_stop(kService);
  }
};

}  // namespace check_password

bool NotRunning(setup::Session& session) {
  if (is_service_running(kService)) return false;
  session.log.Log(std::wstring(L"The '") + kService + L"' service is not running! Nothing to do!");
  return true;
}

}  // namespace password_protection

PINDRA_EXPORT UINT CheckIfPasswordRequired(pindra::MSIHANDLE install) {
  setup::Session session(install, L"CheckIfPasswordRequired");
  try {
    std::shared_ptr<password_protection::check_password::IPassword> check =
        std::make_shared<password_protection::check_password::PasswordImpl>();
    session.SetProperty(L"IS_PASSWORD_REQUIRED", check->IsPasswordRequired() ? L"1" : L"");
    return pindra::kSuccess;
  } catch (const std::exception& error) {
    session.log.Log(L"Error: " + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}

PINDRA_EXPORT UINT UnHexPassword(pindra::MSIHANDLE install) {
  setup::Session session(install, L"UnHexPassword");
  try {
    const std::wstring hex = session.GetProperty(L"UNLOCK_PASSWORD_HEX");
    if (hex.empty()) {
      session.log.Log(L"The property UNLOCK_PASSWORD_HEX is empty!");
    } else {
      session.SetProperty(L"UNLOCK_PASSWORD", password_protection::UnHex(hex));
    }
    return pindra::kSuccess;
  } catch (const std::exception& error) {
    session.log.Log(L"Error: " + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}

PINDRA_EXPORT UINT StopVelta(pindra::MSIHANDLE install) {
  namespace pp = password_protection;
  setup::Session session(install, L"StopVelta");
  try {
    if (pp::NotRunning(session)) return pindra::kSuccess;
    const pp::AgentParameters parameters(session.GetCustomActionData());
    pp::ForwardChain chain(session.log);
    chain.Add(std::make_shared<pp::RemovePplAction>(parameters, session.log));
    chain.Add(std::make_shared<pp::StopServiceAction>(parameters, session.log));
    const int result = chain.Run();
    if (result == 0) return pindra::kSuccess;
    setup::LogError(static_cast<DWORD>(result), L"Failed to stop service!", session.log);
    return pindra::kFailure;
  } catch (const std::exception& error) {
    session.log.Log(L"Error: " + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}

PINDRA_EXPORT UINT UnprotectVelta(pindra::MSIHANDLE install) {
  namespace pp = password_protection;
  setup::Session session(install, L"UnprotectVelta");
  try {
    if (pp::NotRunning(session)) return pindra::kSuccess;
    const pp::AgentParameters parameters(session.GetCustomActionData());
    const int result = pp::Process(session.log).Run(pp::CommandLine(parameters, L"--ppl=disable"));
    if (result == 0) return pindra::kSuccess;
    setup::LogError(static_cast<DWORD>(result), L"Failed to unprotect service!", session.log);
    return pindra::kFailure;
  } catch (const std::exception& error) {
    session.log.Log(L"Error: " + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}
