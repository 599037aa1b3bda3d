// The installer host: Windows Installer played over a package of the
// installer substitute (install.h) inside the host root.
//
// An installation reads the package's Property, Directory, Component,
// Feature, File, CreateFolder, Registry, ServiceInstall, CustomAction, Binary
// and InstallExecuteSequence tables and runs the sequence in order of its
// Sequence column, each action whose Condition holds:
//  - standard actions are written into the installation script (between
//    InstallInitialize and InstallFinalize) as operations with their undo:
//    CreateFolders, InstallFiles, WriteRegistryValues, InstallServices,
//    RegisterProduct and PublishProduct on installation; RemoveFiles,
//    RemoveFolders, RemoveRegistryValues, DeleteServices, StopServices and
//    RegisterProduct (which then unregisters) on removal; CreateFolders
//    applies the MsiLockPermissionsEx rows of its folders, as the installer
//    does from Windows 7 on (the other tables' rows are left to the package's
//    custom actions); AppSearch reads raw registry values of RegLocator rows;
//    the costing and validation actions do nothing here;
//  - custom actions: type 1 (an export of a library whose Binary row names
//    the library file beside this program; the library takes the installer
//    functions from it), 19 (fails the installation with its formatted
//    text), 51 (sets a property to its formatted value); with
//    msidbCustomActionTypeInScript (0x400) the action is written into the
//    script with the CustomActionData its property holds at that moment,
//    with 0x100 as a rollback action and 0x200 as a commit action; 0x40
//    ignores the result; 0x2000 hides the data in the log. MsiDoAction of a
//    custom action runs or schedules it the same way.
// InstallFinalize runs the script: a failing operation or deferred action
// (or 1602 from one) runs the rollback actions scheduled before it and the
// undo of every operation done, in reverse order, and the installation ends
// with 1603 (or 1602); commit actions run once everything succeeded. The
// user's Cancel is played by the test control of platform/msi/install.h
// (testing::CancelDuringAction): the named action ends with 1602.
//
// Every path is a Windows path of the host root, every key a key of its
// registry: a target that leaves the root (also through a link) fails the
// operation. One installation runs at a time per root: another one gets
// 1618.
//
// Upgrades: FindRelatedProducts fills each Upgrade row's ActionProperty with
// the installed products of its upgrade code within its versions, and
// RemoveExistingProducts removes them (UPGRADINGPRODUCTCODE set). Sequenced
// before InstallInitialize it removes them at once, and a later failure of
// the new version does not bring them back; between InstallInitialize and
// InstallFinalize the removal is a step of the script: it runs where the
// script reaches it, a later failure undoes it (the older product's own
// rollback actions, files, values, services, registration and cached
// package), and its commit actions run when the whole script succeeded.
//
// Patches (/p): a patch package of the same form (idt.h) names its target
// product; its tables are applied to the product's cached package, which is
// installed again over the product (PATCH and REINSTALL=ALL set); the patch
// then joins the product's patch list (patches.h) and the patched package
// becomes the cached one. 1642 when the target is not installed, 1636 for a
// patch that cannot be read or applied.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/win_types.h"

namespace platform::msi::msiexec {

inline constexpr UINT ERROR_INSTALL_ALREADY_RUNNING = 1618;
inline constexpr UINT ERROR_INSTALL_PACKAGE_OPEN_FAILED = 1619;
inline constexpr UINT ERROR_INVALID_COMMAND_LINE = 1639;
inline constexpr UINT ERROR_UNKNOWN_PRODUCT = 1605;
inline constexpr UINT ERROR_PATCH_PACKAGE_INVALID = 1636;
inline constexpr UINT ERROR_PATCH_TARGET_NOT_FOUND = 1642;

struct Request {
  enum class Mode { kInstall, kRemove, kPatch };
  Mode mode = Mode::kInstall;
  // A host path, or a Windows path of the root; for removal also a product
  // code in braces (the cached package of the product).
  std::wstring package;
  std::wstring patch;  // a patch package, for kPatch
  std::vector<std::pair<std::wstring, std::wstring>> properties;
  std::optional<std::filesystem::path> log;  // /l*v: the log file (a host path)
};

// The installation's result: 0, 1602, 1603, 1605, 1618, 1619, 1636, 1642.
UINT Run(const Request& request);

// Parses the installer's command line; nothing (with a message) when it is not one.
std::optional<Request> ParseCommandLine(const std::vector<std::wstring>& arguments,
                                        std::wstring* error);

}  // namespace platform::msi::msiexec
