// Python classes SymKind and Sym.
#include "binding/class.hpp"
#include "binding/module.hpp"
#include "core/records_pickle.hpp"
#include "core/sym.hpp"

namespace tarvo {
namespace {

using py::Obj;
using Text = std::optional<std::string>;

// --- SymKind -------------------------------------------------------------------------------

SymKind kind_from_str(std::string kind) { return SymKind::from_str(kind); }
// The tag is a template argument so that each kind has its own function address to register, with
// no argument on the Python side.
template <SymKind::Tag Tag>
SymKind kind_of() { return SymKind{Tag, {}}; }
// Keeps the tag Other even for a known word: Other("crypto") and Crypto() have the same text but
// different tags. The dict form carries only the text, so reading it back gives Crypto.
SymKind kind_other(std::string kind) { return SymKind{SymKind::Tag::Other, std::move(kind)}; }
std::string kind_text(const SymKind& k) { return k.text(); }

// Both str and repr give the plain text, such as "crypto"; the capitalised debug form appears only
// inside the text of a Sym.
const py::Registration kind_reg{"tarvo_core", "SymKind", [] {
  return py::ClassDef<SymKind>("tarvo_core", "SymKind")
      .static_method<&kind_from_str>("from_str(kind)")
      .static_method<&kind_of<SymKind::Tag::Stock>>("Stock()")
      .static_method<&kind_of<SymKind::Tag::Future>>("Future()")
      .static_method<&kind_of<SymKind::Tag::Option>>("Option()")
      .static_method<&kind_of<SymKind::Tag::Forex>>("Forex()")
      .static_method<&kind_of<SymKind::Tag::Crypto>>("Crypto()")
      .static_method<&kind_of<SymKind::Tag::Unknown>>("Unknown()")
      .static_method<&kind_other>("Other(kind)")
      .slot(Py_tp_str, reinterpret_cast<void*>(&py::unary_entry<&kind_text>))
      .slot(Py_tp_repr, reinterpret_cast<void*>(&py::unary_entry<&kind_text>))
      .picklable()
      .build();
}};

// --- Sym -----------------------------------------------------------------------------------

// The dict form: every field under its name, the kind as its text.
py::Ref to_dict(const Sym& s) {
  // These 13 keys are the ones sym_from_mapping accepts. A key added here alone would make
  // from_dict raise ValueError on the result, so the two lists have to change together.
  return py::DictBuilder()
      .set("id", s.id)
      .set("ticker_id", s.ticker_id)
      .set("kind", s.kind.text())
      .set("min_tick", s.min_tick)
      .set("min_qty", s.min_qty)
      .set("prefix", s.prefix)
      .set("currency", s.currency)
      .set("base_currency", s.base_currency)
      .set("ticker", s.ticker)
      .set("country", s.country)
      .set("price_scale", s.price_scale)
      .set("point_value", s.point_value)
      .set("metadata", s.metadata)
      .done();
}

// Converts one dict value into a field. T selects both the conversion and the wording of the
// error: "a number" for double, "a str or None" for the text fields. Either kind of conversion
// failure comes out as a TypeError that names the key.
template <class T>
void read_key(PyObject* value, const char* key, T& field) {
  try {
    // The field is assigned only after the conversion succeeds, so a refused value leaves the
    // default in place.
    field = py::from_py<T>(value);
  } catch (const py::AlreadySet&) {
    // A Python exception is already pending here. It is dropped so that the message with the key
    // name takes its place.
    PyErr_Clear();
    py::raise(PyExc_TypeError, std::string("key '") + key + "': expected " +
                                   (std::is_same_v<T, double> ? "a number" : "a str or None") + ", got '" +
                                   py::type_name(value) + "'");
  } catch (const py::Error&) {
    py::raise(PyExc_TypeError, std::string("key '") + key + "': expected " +
                                   (std::is_same_v<T, double> ? "a number" : "a str or None") + ", got '" +
                                   py::type_name(value) + "'");
  }
}

// Reads a dict in the form `to_dict` writes; missing keys keep the default field value.
Sym sym_from_mapping(PyObject* dict) {
  // Starts from the defaults: kind Unknown, NaN numbers and empty texts. An empty dict therefore
  // gives the same Sym as the constructor.
  Sym s;
  // PyDict_Next lends its references, so key and value are not released here, and the dict must
  // not gain or lose keys during the loop.
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    // The key type is checked before the conversion so that a key such as 1 gets a message about
    // keys rather than a general conversion error.
    if (!PyUnicode_Check(key)) py::raise(PyExc_TypeError, "Sym keys must be str, not '" + py::type_name(key) + "'");
    const std::string k = py::from_py<std::string>(key);
    if (k == "kind") {
      std::string text;
      // The kind is not optional, so None is refused here, unlike for the text keys.
      if (!PyUnicode_Check(value))
        py::raise(PyExc_TypeError, "key 'kind': expected a str, got '" + py::type_name(value) + "'");
      text = py::from_py<std::string>(value);
      // Any string is accepted: one that is not in the kind table becomes Other with that text, so
      // a misspelt kind raises no error.
      s.kind = SymKind::from_str(text);
    } else if (k == "id") read_key(value, "id", s.id);
    else if (k == "ticker_id") read_key(value, "ticker_id", s.ticker_id);
    else if (k == "min_tick") read_key(value, "min_tick", s.min_tick);
    else if (k == "min_qty") read_key(value, "min_qty", s.min_qty);
    else if (k == "prefix") read_key(value, "prefix", s.prefix);
    else if (k == "currency") read_key(value, "currency", s.currency);
    else if (k == "base_currency") read_key(value, "base_currency", s.base_currency);
    else if (k == "ticker") read_key(value, "ticker", s.ticker);
    else if (k == "country") read_key(value, "country", s.country);
    else if (k == "price_scale") read_key(value, "price_scale", s.price_scale);
    else if (k == "point_value") read_key(value, "point_value", s.point_value);
    else if (k == "metadata") read_key(value, "metadata", s.metadata);
    else py::raise(PyExc_ValueError, "unknown Sym key '" + k + "'");
  }
  // Reached only when each entry was accepted; an error on one key abandons the partly filled Sym.
  return s;
}

// A Sym (copied) or a dict as `to_dict` writes it.
Sym from_dict(Obj dict) {
  // PyDict_Check also accepts subclasses of dict. Other objects go to the conversion to Sym, which
  // is given the argument name "dict".
  if (PyDict_Check(dict.ptr)) return sym_from_mapping(dict.ptr);
  return py::convert_named<Sym>(dict.ptr, "dict");
}

Sym make_sym() { return Sym(); }
Sym btc_usd() { return Sym::btc_usd(); }
Sym eth_usd() { return Sym::eth_usd(); }
Sym sol_usd() { return Sym::sol_usd(); }
Sym doge_usd() { return Sym::doge_usd(); }
// Shows only ticker_id, id and kind, so two instruments that differ just in their steps or
// currencies print alike.
std::string sym_text(const Sym& s) { return s.debug(); }

// The attribute names equal the keys of to_dict; a new field needs an entry here, in to_dict and
// in sym_from_mapping.
const py::Registration sym_reg{"tarvo_core", "Sym", [] {
  return py::ClassDef<Sym>("tarvo_core", "Sym")
      .ctor<&make_sym>("()")
      .field<&Sym::id>("id")
      .field<&Sym::ticker_id>("ticker_id")
      .field<&Sym::kind>("kind")
      .field<&Sym::min_tick>("min_tick")
      .field<&Sym::min_qty>("min_qty")
      .field<&Sym::prefix>("prefix")
      .field<&Sym::currency>("currency")
      .field<&Sym::base_currency>("base_currency")
      .field<&Sym::ticker>("ticker")
      .field<&Sym::country>("country")
      .field<&Sym::price_scale>("price_scale")
      .field<&Sym::point_value>("point_value")
      .field<&Sym::metadata>("metadata")
      .static_method<&from_dict>("from_dict(dict)")
      .method<&to_dict>("to_dict($self)")
      .static_method<&btc_usd>("BTC_USD()")
      .static_method<&eth_usd>("ETH_USD()")
      .static_method<&sol_usd>("SOL_USD()")
      .static_method<&doge_usd>("DOGE_USD()")
      .slot(Py_tp_str, reinterpret_cast<void*>(&py::unary_entry<&sym_text>))
      .slot(Py_tp_repr, reinterpret_cast<void*>(&py::unary_entry<&sym_text>))
      .picklable()
      .build();
}};

}  // namespace
}  // namespace tarvo
