#include "core/records_pickle.hpp"

namespace tarvo::pickle {

namespace {

// An enum stored as one byte, refused when it names no member.
template <class E>
E get_enum(Reader& r, E last) {
  const auto v = r.pod<uint8_t>();
  if (v > static_cast<uint8_t>(last)) r.fail("bad variant " + std::to_string(v));
  return static_cast<E>(v);
}

template <class E>
void put_enum(Writer& w, E v) {
  w.pod(static_cast<uint8_t>(v));
}

}  // namespace

void Codec<Timeframe>::put(Writer& w, const Timeframe& v) {
  put_enum(w, v.unit);
  w.pod(v.count);
}
Timeframe Codec<Timeframe>::get(Reader& r) {
  Timeframe v;
  v.unit = get_enum(r, TimeUnit::Unknown);
  v.count = r.pod<uint64_t>();
  return v;
}

void Codec<SymKind>::put(Writer& w, const SymKind& v) {
  put_enum(w, v.tag);
  w.text(v.tag == SymKind::Tag::Other ? std::optional<std::string>(v.other) : std::nullopt);
}
SymKind Codec<SymKind>::get(Reader& r) {
  SymKind v;
  v.tag = get_enum(r, SymKind::Tag::Other);
  auto other = r.text();
  if (other.has_value() != (v.tag == SymKind::Tag::Other)) r.fail("kind text does not match its variant");
  v.other = other.value_or("");
  return v;
}

void Codec<Sym>::put(Writer& w, const Sym& v) {
  w.text(v.id);
  w.text(v.ticker_id);
  Codec<SymKind>::put(w, v.kind);
  w.pod(v.min_tick);
  w.pod(v.min_qty);
  w.text(v.prefix);
  w.text(v.currency);
  w.text(v.base_currency);
  w.text(v.ticker);
  w.text(v.country);
  w.pod(v.price_scale);
  w.pod(v.point_value);
  w.text(v.metadata);
}
Sym Codec<Sym>::get(Reader& r) {
  Sym v;
  v.id = r.text();
  v.ticker_id = r.text();
  v.kind = Codec<SymKind>::get(r);
  v.min_tick = r.pod<double>();
  v.min_qty = r.pod<double>();
  v.prefix = r.text();
  v.currency = r.text();
  v.base_currency = r.text();
  v.ticker = r.text();
  v.country = r.text();
  v.price_scale = r.pod<double>();
  v.point_value = r.pod<double>();
  v.metadata = r.text();
  return v;
}

void Codec<OhlcvBar>::put(Writer& w, const OhlcvBar& v) {
  w.time(v.open_time);
  w.time(v.close_time);
  for (double x : {v.open, v.high, v.low, v.close, v.volume}) w.pod(x);
}
OhlcvBar Codec<OhlcvBar>::get(Reader& r) {
  OhlcvBar v;
  v.open_time = r.time();
  v.close_time = r.time();
  for (double* x : {&v.open, &v.high, &v.low, &v.close, &v.volume}) *x = r.pod<double>();
  return v;
}

void Codec<Signal>::put(Writer& w, const Signal& v) {
  put_enum(w, v.action.kind);
  w.pod(v.action.value);
  w.text(v.id);
  w.text(v.comment);
}
Signal Codec<Signal>::get(Reader& r) {
  Signal v;
  v.action.kind = get_enum(r, SignalKind::CloseAll);
  v.action.value = r.pod<double>();
  v.id = r.text();
  v.comment = r.text();
  return v;
}

void Codec<TradeEvent>::put(Writer& w, const TradeEvent& v) {
  w.text(v.id);
  w.pod(v.order_bar_index);
  w.pod(v.fill_bar_index);
  w.pod(v.price);
  w.text(v.comment);
}
TradeEvent Codec<TradeEvent>::get(Reader& r) {
  TradeEvent v;
  v.id = r.text();
  v.order_bar_index = r.pod<uint64_t>();
  v.fill_bar_index = r.pod<uint64_t>();
  v.price = r.pod<double>();
  v.comment = r.text();
  return v;
}

namespace {

void put_event(Writer& w, const std::optional<TradeEvent>& e) {
  w.pod<uint8_t>(e ? 1 : 0);
  if (e) Codec<TradeEvent>::put(w, *e);
}

std::optional<TradeEvent> get_event(Reader& r) {
  const auto present = r.pod<uint8_t>();
  if (present > 1) r.fail("bad presence flag");
  if (!present) return std::nullopt;
  return Codec<TradeEvent>::get(r);
}

}  // namespace

void Codec<Trade>::put(Writer& w, const Trade& v) {
  w.pod(v.size);
  put_event(w, v.entry);
  put_event(w, v.exit);
  w.pod(v.pnl);
}
Trade Codec<Trade>::get(Reader& r) {
  Trade v;
  v.size = r.pod<double>();
  v.entry = get_event(r);
  v.exit = get_event(r);
  v.pnl = r.pod<double>();
  return v;
}

void Codec<TradeDirection>::put(Writer& w, const TradeDirection& v) { w.pod(static_cast<int8_t>(v)); }
TradeDirection Codec<TradeDirection>::get(Reader& r) {
  const auto v = r.pod<int8_t>();
  if (v != 1 && v != -1) r.fail("bad direction " + std::to_string(v));
  return static_cast<TradeDirection>(v);
}

}  // namespace tarvo::pickle
