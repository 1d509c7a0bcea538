// Python classes Trade, TradeEvent and TradeDirection: read-only snapshots of the backtest's trades.
#include "binding/class.hpp"
#include "binding/module.hpp"
#include "core/records_pickle.hpp"
#include "core/trade.hpp"

namespace tarvo {
namespace {

// --- TradeEvent ----------------------------------------------------------------------------


py::Ref event_dict(const TradeEvent& e) {
  return py::DictBuilder()
      .set("id", e.id)
      .set("order_bar_index", e.order_bar_index)
      .set("fill_bar_index", e.fill_bar_index)
      .set("price", e.price)
      .set("comment", e.comment)
      .done();
}

const py::Registration event_reg{"tarvo_core", "TradeEvent", [] {
  return py::ClassDef<TradeEvent>("tarvo_core", "TradeEvent")
      .readonly<&TradeEvent::id>("id")
      .readonly<&TradeEvent::order_bar_index>("order_bar_index")
      .readonly<&TradeEvent::fill_bar_index>("fill_bar_index")
      .readonly<&TradeEvent::price>("price")
      .readonly<&TradeEvent::comment>("comment")
      .method<&event_dict>("to_dict($self)")
      .picklable()
      .build();
}};

// --- Trade ---------------------------------------------------------------------------------

TradeDirection trade_direction(const Trade& t) { return t.direction(); }
// Not the opposite of is_closed: a trade with neither entry nor exit is neither active nor closed.
bool trade_is_active(const Trade& t) { return t.is_active(); }
bool trade_is_closed(const Trade& t) { return t.is_closed(); }

// An absent event becomes None, so a trade's dict keeps its entry and exit keys at every stage of
// the trade.
py::Ref optional_event_dict(const std::optional<TradeEvent>& e) { return e ? event_dict(*e) : py::Ref::none(); }

py::Ref trade_dict(const Trade& t) {
  // The fees get no key of their own; pnl is already net of them.
  return py::DictBuilder()
      .set("size", t.size)
      .set("pnl", t.pnl)
      .set("entry", optional_event_dict(t.entry))
      .set("exit", optional_event_dict(t.exit))
      .done();
}

// The direction and the two flags are computed from size, entry and exit at each read, so they are
// properties rather than stored fields.
const py::Registration trade_reg{"tarvo_core", "Trade", [] {
  return py::ClassDef<Trade>("tarvo_core", "Trade")
      .readonly<&Trade::size>("size",
                             "the direction and the number of contracts traded in the closed trade. If the value is > 0, "
                             "the market position was long. If the value is < 0, the market position was short.")
      .readonly<&Trade::entry>("entry")
      .readonly<&Trade::exit>("exit")
      .readonly<&Trade::pnl>("pnl")
      .readonly<&Trade::fees>("fees")
      .property<&trade_direction>("direction")
      .property<&trade_is_active>("is_active")
      .property<&trade_is_closed>("is_closed")
      .method<&trade_dict>("to_dict($self)")
      .picklable()
      .build();
}};

// --- TradeDirection ------------------------------------------------------------------------

std::string direction_repr(const TradeDirection& d) {
  return d == TradeDirection::Long ? "TradeDirection.Long" : "TradeDirection.Short";
}

// Gives 1 for Long and -1 for Short, the same numbers that direction_compare matches against an
// int.
int64_t direction_int(const TradeDirection& d) { return static_cast<int64_t>(d); }

// Equality by member with another TradeDirection, by value with an int; nothing else compares.
py::Ref direction_compare(const TradeDirection& d, PyObject* other, int op) {
  // Ordering is left unanswered through an empty result; only == and != go on.
  if (op != Py_EQ && op != Py_NE) return {};
  bool equal = false;
  if (py::is_instance<TradeDirection>(other)) {
    equal = py::box_of<TradeDirection>(other)->value == d;
  } else if (PyLong_Check(other)) {
    int overflow = 0;
    // An int too large for long long returns -1 with overflow set and no exception. Without the
    // overflow test below, 2**70 would therefore equal Short, whose value is -1.
    const long long v = PyLong_AsLongLongAndOverflow(other, &overflow);
    // A result of -1 may be a real value or a failure, and only a pending exception tells them
    // apart; a plain -1 goes on and equals Short.
    if (v == -1 && PyErr_Occurred()) throw py::AlreadySet{};
    // True equals Long as 1 does, since bool is a subclass of int; 0 and 2 equal neither member.
    equal = overflow == 0 && v == static_cast<long long>(d);
  } else {
    return {};
  }
  return py::to_py(op == Py_EQ ? equal : !equal);
}

// The hash slot makes hash() raise TypeError, so members cannot serve as dict keys or set
// elements, even though they compare equal to ints.
const py::Registration direction_reg{"tarvo_core", "TradeDirection", [] {
  py::Ref type = py::ClassDef<TradeDirection>("tarvo_core", "TradeDirection")
                     .slot(Py_tp_repr, reinterpret_cast<void*>(&py::unary_entry<&direction_repr>))
                     .slot(Py_nb_int, reinterpret_cast<void*>(&py::unary_entry<&direction_int>))
                     .slot(Py_tp_richcompare, reinterpret_cast<void*>(&py::richcompare_entry<&direction_compare>))
                     .slot(Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented))
                     .picklable()
                     .build();
  // The members are instances of the type itself, so they can be made only once it is built, and
  // are then attached as class attributes.
  for (const auto& [name, value] : {std::pair{"Long", TradeDirection::Long}, std::pair{"Short", TradeDirection::Short}}) {
    py::Ref member = py::make(value);
    // The type takes its own reference to the member, which thus outlives the local one. On
    // failure Python's exception is already set, and the throw only passes it on.
    if (PyObject_SetAttrString(type.get(), name, member.get()) < 0) throw py::AlreadySet{};
  }
  return type;
}};

}  // namespace
}  // namespace tarvo
