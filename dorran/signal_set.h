// One boost signal per record type, for the source files of the hubs that
// raise records on a work queue (the product-event commutator and the
// central-server proxy's actions); their headers stay free of boost.
#pragma once

#include <boost/signals2.hpp>

#include <functional>
#include <memory>
#include <tuple>

#include "dorran/signal_commutator.h"

namespace VELTA::Signals {

template <class... Records>
class SignalSet {
 public:
  template <class Record>
  Connection Connect(std::function<void(const Record&)> slot) {
    return Connection(std::make_shared<boost::signals2::scoped_connection>(
        Of<Record>().connect(std::move(slot))));
  }
  // Hands the record to the subscribers of its type connected now.
  template <class Record>
  void operator()(const Record& record) {
    Of<Record>()(record);
  }

 private:
  template <class Record>
  using Signal = boost::signals2::signal<void(const Record&)>;
  template <class Record>
  Signal<Record>& Of() {
    return std::get<Signal<Record>>(signals_);
  }

  std::tuple<Signal<Records>...> signals_;
};

}  // namespace VELTA::Signals
