// The processors that walk registry locations and hand what they read to the
// resolution functions.
#include <exception>
#include <functional>

#include "interpreter/bounded_regex.h"
#include "tool/system/winreg.h"
#include "tool/system_audit/autoruns/processor_frame.h"
#include "tool/system_audit/autoruns/reg_key_processor.h"

namespace system_audit::autoruns::detail {

bool frame(const std::wstring& label, const std::function<void()>& work) {
  log_line({label + L" : beg"});
  try {
    work();
  } catch (const hand_back_false&) {
    return false;
  } catch (const scan_stopped_exception&) {
    log_line({label + L" : stopped"});
    return false;
  } catch (const std::exception&) {
  }
  log_line({label + L" : end"});
  return true;
}

std::wstring child(const std::wstring& key, const std::wstring& name) {
  return key + L"\\" + name;
}

entry record_for(areas::type area, const std::wstring& key) {
  entry record;
  record.area = area;
  record.key = key;
  return record;
}

void stop_unless(bool go_on) {
  if (!go_on) throw scan_stopped_exception{};
}

namespace {

bool ends_with_no_case(std::wstring_view text, std::wstring_view end) {
  return text.size() >= end.size() && equal_no_case(text.substr(text.size() - end.size()), end);
}

bool is_startup_scripts_key(const std::wstring& key) {
  return ends_with_no_case(key, L"\\Startup");
}

}  // namespace

// The single-value processors hand a false straight back, without lines.
bool reg_key_processor::a_1(areas::type area, const std::wstring& key, const std::wstring&,
                            const std::wstring& third, const std::wstring&, const std::wstring&) {
  return frame(L"a_1", [&] {
    const auto k = open_location_key(key);
    log_line({L"a_1 : key : ", key, L" : val : ", third});
    entry record = record_for(area, key);
    if (!get_ar(record, k, third, 3)) throw hand_back_false{};
  });
}

bool reg_key_processor::a_2(areas::type area, const std::wstring& key, const std::wstring&,
                            const std::wstring&, const std::wstring&, const std::wstring&) {
  return frame(L"a_2", [&] {
    const auto k = open_location_key(key);
    log_line({L"a_2 : key : ", key});
    entry record = record_for(area, key);
    winreg::for_each_value(k, [&](const winreg::registry_value& value) {
      log_line({L"a_2 : val : ", value.name});
      stop_unless(get_ar(record, value, 3));
    });
  });
}

bool reg_key_processor::a_4(areas::type area, const std::wstring& key, const std::wstring&,
                            const std::wstring& third, const std::wstring&, const std::wstring&) {
  return frame(L"a_4", [&] {
    const auto k = open_location_key(key);
    log_line({L"a_4 : key : ", key});
    winreg::for_each_subkey(k, [&](const std::wstring& name) {
      const std::wstring path = child(key, name);
      const auto sub = open_location_subkey(k, name);
      log_line({L"a_4 : subkey : ", path});
      entry record = record_for(area, path);
      stop_unless(get_ar(record, sub, third, 3));
      check_stop();
    });
  });
}

bool reg_key_processor::a_5(areas::type area, const std::wstring& key, const std::wstring&,
                            const std::wstring& third, const std::wstring&, const std::wstring&) {
  return frame(L"a_5", [&] {
    const auto k = open_location_key(key);
    log_line({L"a_5 : key : ", key});
    entry record = record_for(area, key);
    if (!get_m_autorun(record, k, third)) throw hand_back_false{};
  });
}

bool reg_key_processor::a_6(areas::type area, const std::wstring& key, const std::wstring&,
                            const std::wstring&, const std::wstring&, const std::wstring&) {
  return frame(L"a_6", [&] {
    const auto k = open_location_key(key);
    log_line({L"a_6 : key : ", key});
    entry record = record_for(area, key);
    winreg::for_each_subkey(k, [&](const std::wstring& name) {
      log_line({L"a_6 : subkey : ", name});
      stop_unless(get_cl_ar(record, name, 3));
      check_stop();
    });
  });
}

bool reg_key_processor::a_7(areas::type area, const std::wstring& key, const std::wstring& second,
                            const std::wstring& third, const std::wstring&, const std::wstring&) {
  return frame(L"a_7", [&] {
    const auto k = open_location_key(key);
    log_line({L"a_7 : key : ", key});
    winreg::for_each_subkey(k, [&](const std::wstring& name) {
      try {
        const std::wstring path = child(child(key, name), second);
        const auto sub = open_location_key(path);
        log_line({L"a_7 : subkey : ", path});
        entry record = record_for(area, path);
        stop_unless(get_ar(record, sub, third, 3));
      } catch (const std::exception&) {
      }
      check_stop();
    });
  });
}

bool reg_key_processor::a_8(areas::type area, const std::wstring& key, const std::wstring&,
                            const std::wstring& third, const std::wstring&, const std::wstring&) {
  return frame(L"a_8", [&] {
    const auto k = open_location_key(key);
    log_line({L"a_8 : key : ", key});
    entry record = record_for(area, key);
    if (!get_csm_ar(record, k, third)) throw hand_back_false{};
  });
}

bool reg_key_processor::a_12(areas::type area, const std::wstring& key, const std::wstring&,
                             const std::wstring&, const std::wstring&, const std::wstring&) {
  return frame(L"a_12", [&] {
    const auto k = open_location_key(key);
    log_line({L"a_12 : key : ", key});
    entry record = record_for(area, key);
    winreg::for_each_value(k, [&](const winreg::registry_value& value) {
      log_line({L"a_12 : v_name : ", value.name});
      stop_unless(get_cl_ar(record, value.name, 3));
    });
  });
}

bool reg_key_processor::a_14(areas::type area, const std::wstring& key, const std::wstring&,
                             const std::wstring& third, const std::wstring&, const std::wstring&) {
  return frame(L"a_14", [&] {
    const auto k = open_location_key(key);
    log_line({L"a_14 : key : ", key, L" : r_val : ", third});
    const auto pattern = whole_text_pattern(third);
    if (!pattern) return;
    entry record = record_for(area, key);
    winreg::for_each_value(k, [&](const winreg::registry_value& value) {
      if (matches_whole(*pattern, value.name)) {
        log_line({L"a_14 : matched : val : ", value.name});
        stop_unless(get_ar(record, value, 3));
      }
      check_stop();
    });
  });
}

bool reg_key_processor::a_19(areas::type area, const std::wstring& key, const std::wstring& second,
                             const std::wstring& third, const std::wstring&, const std::wstring&) {
  return frame(L"a_19", [&] {
    const auto k = open_location_key(key);
    log_line({L"a_19 : key : ", key, L" : r_key : ", second});
    const auto pattern = whole_text_pattern(second);
    if (!pattern) return;
    winreg::for_each_subkey(k, [&](const std::wstring& name) {
      if (matches_whole(*pattern, name)) {
        log_line({L"a_19 : matched : key : ", name});
        stop_unless(a_6(area, child(child(key, name), third), L"", L"", L"", L""));
      }
      check_stop();
    });
  });
}

bool reg_key_processor::a_21(areas::type area, const std::wstring& key, const std::wstring& second,
                             const std::wstring& third, const std::wstring& fourth,
                             const std::wstring&) {
  return frame(L"a_21", [&] {
    const auto k = open_location_key(key);
    log_line({L"a_21 : key : ", key, L" : r_key : ", second, L" : r_val : ", fourth});
    const auto key_pattern = whole_text_pattern(second);
    const auto data_pattern = whole_text_pattern(fourth);
    if (!key_pattern || !data_pattern) return;
    winreg::for_each_subkey(k, [&](const std::wstring& name) {
      if (matches_whole(*key_pattern, name)) {
        log_line({L"a_21 : matched : key : ", name});
        try {
          const std::wstring path = child(child(key, name), third);
          const auto sub = open_location_key(path);
          entry record = record_for(area, path);
          winreg::for_each_value(sub, [&](const winreg::registry_value& value) {
            const std::wstring text = get_ar_val(record, value);
            if (matches_whole(*data_pattern, text)) {
              log_line({L"a_21 : matched : val : ", text});
              stop_unless(get_cl_ar(record, text, 3));
            }
          });
        } catch (const std::exception&) {
        }
      }
      check_stop();
    });
  });
}

bool reg_key_processor::a_30(areas::type area, const std::wstring& key, const std::wstring&,
                             const std::wstring&, const std::wstring&, const std::wstring&) {
  // Startup scripts live in "scripts\startup\", shutdown scripts in
  // "scripts\shutdown\" of the policy folder.
  const std::wstring scripts =
      is_startup_scripts_key(key) ? L"scripts\\startup\\" : L"scripts\\shutdown\\";
  return frame(L"a_30", [&] {
    const auto k = open_location_key(key);
    log_line({L"a_30 : key : ", key});
    const bool in_wow = is_wow6432_key(key);
    winreg::for_each_subkey(k, [&](const std::wstring& name) {
      if (in_wow && equal_no_case(name, L"Wow6432Node")) return;
      try {
        const std::wstring path = child(key, name);
        const auto policy = open_location_key(path);
        log_line({L"a_30 : subkey : ", path});
        std::wstring folder;
        if (winreg::read_string_value(policy, L"FileSysPath", folder)) {
          log_line({L"a_30 : val name : FileSysPath val : ", folder});
          if (folder.empty() || (folder.back() != L'\\' && folder.back() != L'/')) folder += L'\\';
          folder += scripts;
          winreg::for_each_subkey(policy, [&](const std::wstring& script_key) {
            const std::wstring script_path = child(path, script_key);
            const auto script = open_location_key(script_path);
            log_line({L"a_30 : next sub key : ", script_path});
            entry record = record_for(area, script_path);
            std::wstring script_name;
            if (winreg::read_string_value(script, L"Script", script_name)) {
              const std::wstring full = folder + script_name;
              log_line({L"a_30 : full autorun : ", full});
              stop_unless(get_cl_ar(record, full, 2));
            }
          });
        }
      } catch (const std::exception&) {
      }
      check_stop();
    });
  });
}

// One level of the handler search: the registrations under key\S\second
// for every child S, and the names of the children to descend into.
std::vector<std::wstring> reg_key_processor::a_18_level(areas::type area, const std::wstring& key,
                                                        const std::wstring& second,
                                                        const BoundedRegex& handler,
                                                        const std::wstring& value_name) {
  std::vector<std::wstring> descend;
  const auto k = open_location_key(key);
  log_line({L"a_18 : key : ", key});
  const bool in_wow = is_wow6432_key(key);
  // The names are read before the key closes; the work on each child opens
  // its own keys.
  std::vector<std::wstring> children;
  winreg::for_each_subkey(k, [&](const std::wstring& name) { children.push_back(name); });
  for (const std::wstring& name : children) {
    if (in_wow && equal_no_case(name, L"Wow6432Node")) continue;
    try {
      const std::wstring h_path = child(child(key, name), second);
      const auto h = open_location_key(h_path);
      log_line({L"a_18 : subkey : ", h_path});
      winreg::for_each_subkey(h, [&](const std::wstring& t) {
        if (!matches_whole(handler, t)) return;
        const std::wstring q_path = child(h_path, t);
        const auto q = open_location_key(q_path);
        log_line({L"a_18 : full matched key : ", q_path});
        entry record = record_for(area, q_path);
        std::wstring text;
        if (winreg::read_string_value(q, value_name, text)) {
          log_line({L"a_18 : full matched subkey val : ", text});
          stop_unless(get_cl_ar(record, text, 1));
        }
        winreg::for_each_subkey(q, [&](const std::wstring& u) {
          try {
            entry registration = record_for(area, q_path);
            stop_unless(get_cl_ar(registration, u, 1));
            const std::wstring r_path = child(q_path, u);
            const auto r = open_location_key(r_path);
            log_line({L"a_18 :  full matched subkey : ", r_path});
            registration.key = r_path;
            std::wstring r_text;
            if (winreg::read_string_value(r, value_name, r_text)) {
              log_line({L"a_18 : full matched subkey val : ", r_text});
              stop_unless(get_cl_ar(registration, r_text, 1));
            }
          } catch (const std::exception&) {
          }
          check_stop();
        });
      });
    } catch (const std::exception&) {
    }
    check_stop();
    descend.push_back(name);
  }
  return descend;
}

// Depth first over the whole class tree, each level's names kept on an
// explicit stack instead of the machine stack; the lines are those of one
// processor call per level. Keys nested deeper than Windows allows are not
// descended into.
bool reg_key_processor::a_18(areas::type area, const std::wstring& key, const std::wstring& second,
                             const std::wstring& third, const std::wstring& fourth,
                             const std::wstring&) {
  constexpr std::size_t kMaxDepth = 512;
  const auto handler = whole_text_pattern(third);
  struct level {
    std::wstring key;
    std::vector<std::wstring> children;
    std::size_t next = 0;
  };
  std::vector<level> stack;
  auto enter = [&](const std::wstring& path) {
    log_line({L"a_18 : beg"});
    level entered{path, {}, 0};
    try {
      if (handler) entered.children = a_18_level(area, path, second, *handler, fourth);
    } catch (const scan_stopped_exception&) {
      stack.push_back(std::move(entered));
      throw;
    } catch (const std::exception&) {
      // The level ends silently; its end line follows when it is left.
      entered.children.clear();
    }
    stack.push_back(std::move(entered));
  };
  try {
    enter(key);
    while (!stack.empty()) {
      level& top = stack.back();
      if (top.next < top.children.size() && stack.size() < kMaxDepth) {
        const std::wstring path = child(top.key, top.children[top.next++]);
        enter(path);
        continue;
      }
      stack.pop_back();
      log_line({L"a_18 : end"});
      if (!stack.empty()) check_stop();
    }
  } catch (const scan_stopped_exception&) {
    // Each level still open writes its stopped line, innermost first, as the
    // callers of a nested call would.
    for (std::size_t i = 0; i < stack.size(); ++i) log_line({L"a_18 : stopped"});
    return false;
  }
  return true;
}

// Runs `base` on key\S\second for every subkey S of key.
bool reg_key_processor::per_subkey(const wchar_t* label, const std::wstring& key,
                                   const std::wstring& second,
                                   const std::function<bool(const std::wstring&)>& base) {
  const std::wstring name(label);
  return frame(name, [&] {
    const auto k = open_location_key(key);
    log_line({name + L" : key : ", key});
    winreg::for_each_subkey(k, [&](const std::wstring& subkey) {
      const std::wstring path =
          second.empty() ? child(key, subkey) : child(child(key, subkey), second);
      log_line({name + L" : subkey : ", path});
      stop_unless(base(path));
      check_stop();
    });
  });
}

#define VELTA_PER_SUBKEY(label, call)                                                        \
  bool reg_key_processor::label(areas::type area, const std::wstring& key,                   \
                                const std::wstring& second, const std::wstring& third,       \
                                const std::wstring& fourth, const std::wstring& fifth) {     \
    (void)third;                                                                             \
    (void)fourth;                                                                            \
    (void)fifth;                                                                             \
    return per_subkey(L## #label, key, second, [&](const std::wstring& P) { return call; }); \
  }
VELTA_PER_SUBKEY(a_10, a_2(area, P, L"", L"", L"", L""))
VELTA_PER_SUBKEY(a_11, a_4(area, P, L"", third, L"", L""))
VELTA_PER_SUBKEY(a_15, a_14(area, P, L"", third, L"", L""))
VELTA_PER_SUBKEY(a_16, a_6(area, P, L"", L"", L"", L""))
VELTA_PER_SUBKEY(a_17, a_12(area, P, L"", L"", L"", L""))
VELTA_PER_SUBKEY(a_20, a_19(area, P, third, fourth, L"", L""))
VELTA_PER_SUBKEY(a_22, a_21(area, P, third, fourth, fifth, L""))
VELTA_PER_SUBKEY(a_23, a_18(area, P, third, fourth, fifth, L""))
VELTA_PER_SUBKEY(a_24, a_13(area, P, L"", third, L"", L""))
VELTA_PER_SUBKEY(a_25, a_1(area, P, L"", third, L"", L""))
VELTA_PER_SUBKEY(a_26, a_25(area, P, third, fourth, L"", L""))
VELTA_PER_SUBKEY(a_27, a_8(area, P, L"", third, L"", L""))
#undef VELTA_PER_SUBKEY

}  // namespace system_audit::autoruns::detail
