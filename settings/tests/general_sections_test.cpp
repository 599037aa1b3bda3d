// Key tables of the general and product sections, checked by the harness.
#include <gtest/gtest.h>

#include "settings/settings_ser/application_settings.h"
#include "settings/settings_ser/product_settings.h"
#include "settings/testing/serialization_harness.h"

namespace VELTA::Settings {
namespace {

using namespace testing;  // NOLINT
using K = Kind;

constexpr auto kSection = StructKind::Section;
constexpr auto kPolicy = StructKind::Policy;

TableSpec ApplicationTable(StructKind kind, const wchar_t* description) {
  return {kind,
          1,
          4,
          {{1, L"ImageCachePath", K::WString, 0, W(L"%VELTAAPPDATA%\\Data\\Cache\\Images\\")},
           {2, L"UserDescription", K::WString, 0, W(description)},
           {3, L"MessageQueuePath", K::WString, 1, W(L"%VELTAAPPDATA%\\Data\\Cache\\Queue\\")},
           {4, L"Mode", K::Int32, 2, I(7)},
           {5, L"BaseSettings", K::Header, 3},
           {7, L"UseTraceRotation", K::Bool, 4, false},
           {8, L"MaxTraceFilesToRotate", K::UInt32, 4, U(5)}}};
}

TEST(GeneralSections, Application) {
  RunAllChecks<ApplicationSettings>(ApplicationTable(kSection, L"User Descriprion"));
}
TEST(GeneralSections, ApplicationPolicy) {
  RunAllChecks<ApplicationPolicy>(ApplicationTable(kPolicy, L"Project:VELTA"));
}

TableSpec MaintenanceTable(StructKind kind) {
  return {kind,
          1,
          2,
          {{1, L"EnableTrace", K::Bool, 0, false},
           {2, L"TraceFolder", K::WString, 0, W(L"")},
           {3, L"EnableDump", K::Bool, 0, false},
           {4, L"DumpFolder", K::WString, 0, W(L"")},
           {5, L"BaseSettings", K::Header, 1},
           {6, L"TraceFileMaxSize", K::UInt32, 2, U(51200)},
           {7, L"MaxTraceFilesToRotate", K::UInt32, 2, U(0)},
           {8, L"UseTraceRotation", K::Bool, 2, false}}};
}
TEST(GeneralSections, Maintenance) {
  RunAllChecks<MaintenanceSettings>(MaintenanceTable(kSection));
}
TEST(GeneralSections, MaintenancePolicy) {
  RunAllChecks<MaintenancePolicy>(MaintenanceTable(kPolicy));
}

const wchar_t* const kServiceRights =
    L"O:SYG:SYD:(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;"
    L"CCLCSWLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)";
const wchar_t* const kProductRights = L"O:SYG:BAD:(A;;0xf07fe;;;SY)(A;;0xf07fe;;;BA)";

TableSpec ProductPermissionTable(StructKind kind) {
  return {kind,
          1,
          1,
          {{1, L"ServiceRights", K::WString, 0, W(kServiceRights)},
           {2, L"ProductRights", K::WString, 0, W(kProductRights)},
           {3, L"BaseSettings", K::Header, 1}}};
}
TEST(ProductSections, ProductPermission) {
  RunAllChecks<ProductPermissionSettings>(ProductPermissionTable(kSection));
}
TEST(ProductSections, ProductPermissionPolicy) {
  RunAllChecks<ProductPermissionPolicy>(ProductPermissionTable(kPolicy));
}

TableSpec PasswordTable(StructKind kind) {
  return {kind,
          1,
          1,
          {{1, L"UsePassword", K::Bool, 0, false},
           {2, L"PasswordHash", K::WString, 0, W(L"")},
           {3, L"PasswordSalt", K::WString, 0, W(L"")},
           {4, L"BaseSettings", K::Header, 1}}};
}
TEST(ProductSections, Password) {
  RunAllChecks<PasswordSettings>(PasswordTable(kSection));
}
TEST(ProductSections, PasswordPolicy) {
  RunAllChecks<PasswordPolicy>(PasswordTable(kPolicy));
}

TableSpec SelfDefenceTable(StructKind kind) {
  return {kind,
          1,
          1,
          {{1, L"ProtectProcess", K::Bool, 0, true},
           {2, L"ProtectFolders", K::Bool, 0, false},
           {3, L"ProtectRegistry", K::Bool, 0, false},
           {4, L"BaseSettings", K::Header, 1}}};
}
TEST(ProductSections, SelfDefence) {
  RunAllChecks<SelfDefenceSettings>(SelfDefenceTable(kSection));
}
TEST(ProductSections, SelfDefencePolicy) {
  RunAllChecks<SelfDefencePolicy>(SelfDefenceTable(kPolicy));
}

TEST(ProductSections, MandatoryKeepLocalLocksAtTheLocalRights) {
  ProductPermissionSettings settings;
  settings.ProductRights.Local = L"O:SYG:BAD:(A;;0x8;;;WD)";
  ProductPermissionPolicy policy;
  policy.ProductRights.Mandatory = true;
  policy.ProductRights.KeepLocal = true;
  ApplyPolicyField(settings.ProductRights, policy.ProductRights);
  EXPECT_TRUE(settings.ProductRights.Locked);
  EXPECT_EQ(settings.ProductRights.Get(), L"O:SYG:BAD:(A;;0x8;;;WD)");
}

}  // namespace
}  // namespace VELTA::Settings
