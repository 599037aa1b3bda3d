// FixAddLocalRemove and PreventAddLocalOnPatch: keep the feature selection
// of ADDLOCAL and REMOVE consistent with the package's feature tree.
#include <boost/algorithm/string/predicate.hpp>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "installer/ca/common/setup.h"
#include "installer/ca/common/tables.h"
#include "installer/ca/pindra/export.h"
#include "platform/msi/install.h"
#include "tool/system/codepage.h"

namespace feature_installation_options {

namespace details {

struct Feature {
  std::wstring name;
  std::shared_ptr<Feature> parent;
  bool required = false;
};

const std::vector<std::shared_ptr<Feature>>& KnownFeatures() {
  static const std::vector<std::shared_ptr<Feature>> features = [] {
    auto core = std::make_shared<Feature>(Feature{L"Core", nullptr, true});
    auto edr = std::make_shared<Feature>(Feature{L"EDR", nullptr, false});
    auto orsa = std::make_shared<Feature>(Feature{L"ORSA", edr, false});
    return std::vector<std::shared_ptr<Feature>>{core, edr, orsa};
  }();
  return features;
}

std::set<std::wstring> SplitNames(const std::wstring& value) {
  std::set<std::wstring> names;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = value.find(L',', start);
    names.insert(value.substr(start, comma - start));
    if (comma == std::wstring::npos) break;
    start = comma + 1;
  }
  return names;
}

class FeatureLine {
 public:
  virtual ~FeatureLine() = default;
  std::wstring Joined() const {
    std::wstring text;
    for (const std::wstring& name : names_) {
      if (!text.empty()) text += L',';
      text += name;
    }
    return text;
  }

 protected:
  std::set<std::wstring> names_;
};

class AddLocal : public FeatureLine {
 public:
  explicit AddLocal(const std::wstring& value) {
    const std::set<std::wstring> given = SplitNames(value);
    for (const auto& feature : KnownFeatures()) {
      if (!feature->required && !given.count(feature->name)) continue;
      for (auto f = feature; f; f = f->parent) names_.insert(f->name);
    }
  }
};

class Remove : public FeatureLine {
 public:
  explicit Remove(const std::wstring& value) {
    const std::set<std::wstring> given = SplitNames(value);
    for (const auto& feature : KnownFeatures()) {
      if (!feature->required && given.count(feature->name)) names_.insert(feature->name);
    }
  }
};

class CompositionPropertyBase {
 public:
  explicit CompositionPropertyBase(setup::Session& session) : session_(session) {}
  virtual ~CompositionPropertyBase() = default;
  virtual void Fix() = 0;
  bool changed() const { return changed_; }
  bool all() const { return all_; }

 protected:
  setup::Session& session_;
  bool changed_ = false;
  bool all_ = false;
};

}  // namespace details

class AddLocalProperty : public details::CompositionPropertyBase {
 public:
  using CompositionPropertyBase::CompositionPropertyBase;
  void Fix() override {
    const std::wstring value = session_.GetProperty(L"ADDLOCAL");
    if (value.empty()) return;
    if (boost::algorithm::iequals(value, L"ALL")) {
      changed_ = all_ = true;
      return;
    }
    const std::wstring fixed = details::AddLocal(value).Joined();
    session_.SetProperty(L"ADDLOCAL", fixed);
    changed_ = !fixed.empty();
  }
};

class RemoveProperty : public details::CompositionPropertyBase {
 public:
  using CompositionPropertyBase::CompositionPropertyBase;
  void Fix() override {
    const std::wstring value = session_.GetProperty(L"REMOVE");
    if (value.empty()) return;
    if (boost::algorithm::iequals(value, L"ALL")) {
      changed_ = all_ = true;
      return;
    }
    if (session_.GetProperty(L"ADDLOCAL").empty() && !session_.maintenance()) {
      session_.SetProperty(L"REMOVE", L"");
      return;
    }
    const std::wstring fixed = details::Remove(value).Joined();
    session_.SetProperty(L"REMOVE", fixed);
    changed_ = !fixed.empty();
  }
};

}  // namespace feature_installation_options

PINDRA_EXPORT UINT FixAddLocalRemove(pindra::MSIHANDLE install) {
  namespace fio = feature_installation_options;
  setup::Session session(install, L"FixAddLocalRemove");
  try {
    fio::AddLocalProperty add_local(session);
    add_local.Fix();
    fio::RemoveProperty remove(session);
    remove.Fix();
    session.SetProperty(L"Preselected", add_local.changed() || remove.changed() ? L"1" : L"");
  } catch (const std::exception& error) {
    session.log.Log(L"Error: " + conv_to_wchar(error.what()));
  }
  return pindra::kSuccess;
}

PINDRA_EXPORT UINT PreventAddLocalOnPatch(pindra::MSIHANDLE install) {
  namespace msi = platform::msi;
  setup::Session session(install, L"PreventAddLocalOnPatch");
  try {
    const setup::tables::Feature features(session);
    for (const std::wstring& name : features.names) {
      int installed = 0;
      int action = 0;
      const UINT result = msi::MsiGetFeatureStateW(install, name.c_str(), &installed, &action);
      if (result != ERROR_SUCCESS)
        throw setup::Exception(setup::CodeFromResult(result),
                               L"Failed to get feature state " + name);
      const bool absent =
          installed == msi::INSTALLSTATE_ADVERTISED || installed == msi::INSTALLSTATE_ABSENT;
      const bool coming = action == msi::INSTALLSTATE_LOCAL || action == msi::INSTALLSTATE_SOURCE ||
                          action == msi::INSTALLSTATE_DEFAULT;
      if (absent && coming) {
        msi::MsiSetFeatureStateW(install, name.c_str(), msi::INSTALLSTATE_ABSENT);
        session.log.Log(L"Set feature '" + name + L"' to absent state.");
      }
    }
    session.SetProperty(L"ADDLOCAL", L"");
    return pindra::kSuccess;
  } catch (const std::exception& error) {
    session.log.Log(L"Error: " + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}
