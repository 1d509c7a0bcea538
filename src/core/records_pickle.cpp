/*
 * Turns the engine's records into bytes and back. Each plain record has one field list that serves
 * both directions: put_fields runs it with a Writer, get_fields with a Reader, so the two cannot
 * drift apart in order. The list order is therefore the byte layout, and reordering, adding or
 * removing an entry changes what earlier pickles mean. Signals, symbol kinds and directions need
 * more than a list, and their readers reject bytes that no writer here would produce.
 */
#include "core/records_pickle.hpp"

#include "core/errors.hpp"

namespace tarvo::pickle {

namespace {

// The fields of a record in their pickled order, listed once: `io` is a Writer (v const) or a
// Reader (v filled in), whose methods of the same names write or read each field.
template <class T>
struct Fields;

template <>
struct Fields<Timeframe> {
  template <class IO, class V>
  static void each(IO& io, V& v) {
    io.choice(v.unit, TimeUnit::Unknown);
    io.field(v.count);
  }
};

template <>
struct Fields<Sym> {
  template <class IO, class V>
  static void each(IO& io, V& v) {
    io.field(v.id);
    io.field(v.ticker_id);
    // The kind is a record with its own Codec, since its text depends on its tag, so it goes
    // through record rather than field.
    io.record(v.kind);
    io.field(v.min_tick);
    io.field(v.min_qty);
    io.field(v.prefix);
    io.field(v.currency);
    io.field(v.base_currency);
    io.field(v.ticker);
    io.field(v.country);
    io.field(v.price_scale);
    io.field(v.point_value);
    io.field(v.metadata);
  }
};

template <>
struct Fields<OhlcvBar> {
  template <class IO, class V>
  static void each(IO& io, V& v) {
    io.field(v.open_time);
    io.field(v.close_time);
    io.field(v.open);
    io.field(v.high);
    io.field(v.low);
    io.field(v.close);
    io.field(v.volume);
  }
};

// Has no Codec of its own here: an order spec is written only as the optional tail of a Signal,
// which also validates it on reading.
template <>
struct Fields<OrderSpec> {
  template <class IO, class V>
  static void each(IO& io, V& v) {
    io.choice(v.type, OrderType::StopLimit);
    io.field(v.limit);
    io.field(v.stop);
    io.field(v.expiry);
    io.choice(v.close_position, true);
    io.field(v.risk_distance);
    io.field(v.bracket.stop_loss);
    io.field(v.bracket.stop_loss_pct);
    io.field(v.bracket.stop_loss_dist);
    io.field(v.bracket.take_profit);
    io.field(v.bracket.take_profit_pct);
    io.field(v.bracket.trail);
    io.field(v.bracket.trail_pct);
    io.choice(v.triggered, true);
  }
};

// The spec is left out on purpose of this list, as it may be absent; Codec<Signal> handles it
// after these fields.
template <>
struct Fields<Signal> {
  template <class IO, class V>
  static void each(IO& io, V& v) {
    io.choice(v.action.kind, SignalKind::Cancel);
    io.field(v.action.value);
    io.field(v.id);
    io.field(v.comment);
  }
};


template <>
struct Fields<TradeEvent> {
  template <class IO, class V>
  static void each(IO& io, V& v) {
    io.field(v.id);
    io.field(v.order_bar_index);
    io.field(v.fill_bar_index);
    io.field(v.price);
    io.field(v.comment);
  }
};

template <>
struct Fields<Trade> {
  template <class IO, class V>
  static void each(IO& io, V& v) {
    io.field(v.size);
    io.record(v.entry);
    io.record(v.exit);
    io.field(v.pnl);
    io.field(v.fees);
    io.field(v.protection.stop_loss);
    io.field(v.protection.take_profit);
    io.field(v.protection.trail);
    io.field(v.protection.trail_pct);
    io.field(v.protection.trail_level);
  }
};

template <class T>
void put_fields(Writer& w, const T& v) {
  Fields<T>::each(w, v);
}
template <class T>
T get_fields(Reader& r) {
  // Fields are filled into a default-made record, so a member not named in the list is not
  // restored and stays as construction left it.
  T v;
  Fields<T>::each(r, v);
  return v;
}

}  // namespace

void Codec<Timeframe>::put(Writer& w, const Timeframe& v) { put_fields(w, v); }
Timeframe Codec<Timeframe>::get(Reader& r) { return get_fields<Timeframe>(r); }

void Codec<Sym>::put(Writer& w, const Sym& v) { put_fields(w, v); }
Sym Codec<Sym>::get(Reader& r) { return get_fields<Sym>(r); }

void Codec<OhlcvBar>::put(Writer& w, const OhlcvBar& v) { put_fields(w, v); }
OhlcvBar Codec<OhlcvBar>::get(Reader& r) { return get_fields<OhlcvBar>(r); }

// Layout is the listed fields, then one byte, 0 or 1, then the order spec only if that byte is 1.
// The reader must consume them in the same order, or whatever follows the signal is read from the
// wrong place.
void Codec<Signal>::put(Writer& w, const Signal& v) {
  put_fields(w, v);
  w.pod<uint8_t>(v.spec ? 1 : 0);
  if (v.spec) Fields<OrderSpec>::each(w, *v.spec);
}
Signal Codec<Signal>::get(Reader& r) {
  Signal s = get_fields<Signal>(r);
  const auto present = r.pod<uint8_t>();
  if (present > 1) r.fail("bad presence flag");
  if (present) {
    OrderSpec spec;
    Fields<OrderSpec>::each(r, spec);
    // A signal is only made valid; bytes that describe another one are damaged.
    try {
      // The direction is derived from the action, which is why the signal's own fields have to be
      // read before the spec can be checked. A ValueError is turned into the reader's failure, so
      // bad bytes are reported like other damage.
      validate(spec, direction_of(s.action, spec));
    } catch (const ValueError& e) {
      r.fail(e.what());
    }
    // The spec becomes shared and immutable only after passing validation. Every signal read gets
    // a new one, so two signals that shared a spec when written no longer share it.
    s.spec = std::make_shared<const OrderSpec>(spec);
  }
  return s;
}

void Codec<TradeEvent>::put(Writer& w, const TradeEvent& v) { put_fields(w, v); }
TradeEvent Codec<TradeEvent>::get(Reader& r) { return get_fields<TradeEvent>(r); }

void Codec<Trade>::put(Writer& w, const Trade& v) { put_fields(w, v); }
Trade Codec<Trade>::get(Reader& r) { return get_fields<Trade>(r); }

// The two records whose forms are not a plain list of fields.

// The kind's text is present exactly for Other.
void Codec<SymKind>::put(Writer& w, const SymKind& v) {
  w.choice(v.tag, SymKind::Tag::Other);
  w.text(v.tag == SymKind::Tag::Other ? std::optional<std::string>(v.other) : std::nullopt);
}
SymKind Codec<SymKind>::get(Reader& r) {
  SymKind v;
  r.choice(v.tag, SymKind::Tag::Other);
  auto other = r.text();
  // Text and tag must agree both ways: Other without text fails, and so does any different tag
  // with text. An empty text under Other is still present and passes, as presence is tested, not
  // length.
  if (other.has_value() != (v.tag == SymKind::Tag::Other)) r.fail("kind text does not match its variant");
  v.other = other.value_or("");
  return v;
}

// A direction is a signed byte, +1 or -1.
void Codec<TradeDirection>::put(Writer& w, const TradeDirection& v) { w.pod(static_cast<int8_t>(v)); }
TradeDirection Codec<TradeDirection>::get(Reader& r) {
  const auto v = r.pod<int8_t>();
  // Checked before the cast, so that a byte such as 0 cannot become a direction that is neither of
  // the two.
  if (v != 1 && v != -1) r.fail("bad direction " + std::to_string(v));
  return static_cast<TradeDirection>(v);
}

}  // namespace tarvo::pickle
