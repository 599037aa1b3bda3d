// The autorun scanner with its options, and the scan locations its processor
// object walks.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tool/system_audit/autoruns/entry.h"

namespace logging {
class logger;
}
namespace Concurrency {
class cancellation_token;
}

namespace system_audit::autoruns::detail {

class reg_key_processor;

// (area, key, second, third, fourth, fifth): true goes on, false stops the scan.
using location_processor =
    std::function<bool(areas::type, const std::wstring&, const std::wstring&, const std::wstring&,
                       const std::wstring&, const std::wstring&)>;

struct area_location {
  areas::type area = areas::unspecified;
  std::wstring key;
  std::wstring second;
  std::wstring third;
  std::wstring fourth;
  std::wstring fifth;
  // The processor's label ("a_1" ...), for the log and the catalogue's tests.
  std::wstring label;
  location_processor processor;
};

}  // namespace system_audit::autoruns::detail

namespace system_audit {

class area_scanner {
 public:
  struct options {
    static constexpr std::uint32_t expand_system_root = 0x00000001;
    static constexpr std::uint32_t search_path = 0x00000002;
    static constexpr std::uint32_t current_user = 0x40000000;
    static constexpr std::uint32_t all_users = 0x80000000;

    std::vector<autoruns::areas::type> areas;
    std::uint32_t flags = 0;
    bool multi_threaded = false;
  };

  class impl {
   public:
    impl(options opts, autoruns::continue_predicate keep_going)
        : options_(std::move(opts)), continue_(std::move(keep_going)) {}
    using processor_ptr = std::shared_ptr<autoruns::detail::reg_key_processor>;
    using location_list = std::vector<autoruns::detail::area_location>;

    bool is_area_selected(autoruns::areas::type area) const;
    const options& scan_options() const { return options_; }
    const autoruns::continue_predicate& keep_going() const { return continue_; }

    // True when every location ran and `token` is not cancelled; false when
    // the scan was stopped or the token is cancelled at its end. Exceptions
    // other than a stop leave it after the scan's objects are released.
    bool scan(const autoruns::item_callback& on_item, void* context,
              const Concurrency::cancellation_token& token);
    // Runs the list from first to last; a location's false ends it with
    // scan_stopped_exception.
    static void run_locations(const location_list& list);

    // The preparation routines: each appends its area's locations when the
    // area is selected, and does nothing otherwise.
    void prepare_area_logon(const processor_ptr& processor, location_list& list) const;
    void prepare_area_run(const processor_ptr& processor, location_list& list) const;
    void prepare_area_explorer(const processor_ptr& processor, location_list& list) const;
    void prepare_area_shell(const processor_ptr& processor, location_list& list) const;
    void prepare_area_office(const processor_ptr& processor, location_list& list) const;
    void prepare_area_internet_explorer(const processor_ptr& processor, location_list& list) const;
    void prepare_area_scheduled_tasks(const processor_ptr& processor, location_list& list) const;
    void prepare_area_services(const processor_ptr& processor, location_list& list) const;
    void prepare_area_drivers(const processor_ptr& processor, location_list& list) const;
    void prepare_area_telephony(const processor_ptr& processor, location_list& list) const;
    void prepare_area_cryptography(const processor_ptr& processor, location_list& list) const;
    void prepare_area_debuggers(const processor_ptr& processor, location_list& list) const;
    void prepare_area_COM(const processor_ptr& processor, location_list& list) const;
    void prepare_area_session_manager(const processor_ptr& processor, location_list& list) const;
    void prepare_area_network(const processor_ptr& processor, location_list& list) const;
    void prepare_area_LSA(const processor_ptr& processor, location_list& list) const;
    void prepare_area_applications(const processor_ptr& processor, location_list& list) const;
    void prepare_area_codecs(const processor_ptr& processor, location_list& list) const;
    void prepare_area_shellex(const processor_ptr& processor, location_list& list) const;
    void prepare_area_unspecified(const processor_ptr& processor, location_list& list) const;

    using preparation_routine = void (impl::*)(const processor_ptr&, location_list&) const;
    struct area_routine {
      autoruns::areas::type area;
      preparation_routine prepare;
    };
    // The twenty areas with their routines, in the order the scan prepares them.
    static const std::vector<area_routine>& scan_order();

   private:
    options options_;
    autoruns::continue_predicate continue_;
  };

  area_scanner(options opts, autoruns::continue_predicate keep_going);
  ~area_scanner();
  area_scanner(const area_scanner&) = delete;
  area_scanner& operator=(const area_scanner&) = delete;

  // One scan (impl::scan); without a token, one that is never cancelled.
  bool scan(autoruns::item_callback on_item, void* context,
            const Concurrency::cancellation_token& token);
  bool scan(autoruns::item_callback on_item, void* context);

  const impl& implementation() const { return *impl_; }
  impl& implementation() { return *impl_; }

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace system_audit

namespace system_audit::autoruns::detail {

// Runs the location's processor; its false becomes scan_stopped_exception.
void run_location(const area_location& location);

// Fills the list of one area's locations for the scan's processor object.
using area_preparer =
    std::function<void(const std::shared_ptr<reg_key_processor>&, std::vector<area_location>&)>;

// The body of one area's task in a multi-threaded scan: nothing when the
// area is not selected, else its locations prepared and run in order.
void run_area_task(const std::shared_ptr<reg_key_processor>& processor,
                   const area_scanner::impl& scanner, areas::type area,
                   const area_preparer& prepare);

// The "autoruns" channel, created once.
logging::logger& logger();
// Whether a line at level 500 on "autoruns" would be written.
bool log_enabled();
// Writes one level-500 line when enabled: the parts alternate between text
// and a value written in double-quote characters ("a_1 : key : ", key).
void log_line(std::initializer_list<std::wstring_view> parts);

}  // namespace system_audit::autoruns::detail
