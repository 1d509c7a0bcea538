/*
 * Maps instrument kinds to and from text and builds the predefined crypto instruments. Both
 * directions of the kind mapping go through one table: parsing scans it by text, printing indexes
 * it by tag. Text that matches no row is carried along inside the kind, so printing gives it back
 * unchanged.
 */
#include "core/sym.hpp"

#include "core/format.hpp"

namespace tarvo {

namespace {

// Rows must stay in the order of SymKind::Tag, because text() and debug() use the tag as the
// index. Other has no row, so both handle it before indexing.
constexpr struct {
  SymKind::Tag tag;
  const char* text;
  const char* name;
} kKinds[] = {
    {SymKind::Tag::Stock, "stock", "Stock"},    {SymKind::Tag::Future, "future", "Future"},
    {SymKind::Tag::Option, "option", "Option"}, {SymKind::Tag::Forex, "forex", "Forex"},
    {SymKind::Tag::Crypto, "crypto", "Crypto"}, {SymKind::Tag::Unknown, "unknown", "Unknown"},
};

std::string debug_text(const std::optional<std::string>& s) { return s ? "Some(" + quoted(*s) + ")" : "None"; }

// The built-in crypto instruments differ only in venue, coin and steps.
Sym crypto(const char* prefix, const char* base, double min_tick, double min_qty, double price_scale) {
  // For "BITSTAMP" and "BTC" the ticker is BTCUSD and ticker_id is BITSTAMP:BTCUSD. Country and
  // metadata stay empty.
  Sym s;
  const std::string ticker = std::string(base) + "USD";
  s.ticker_id = std::string(prefix) + ":" + ticker;
  s.id = "TARVO__" + *s.ticker_id;
  s.kind.tag = SymKind::Tag::Crypto;
  s.min_tick = min_tick;
  s.min_qty = min_qty;
  s.prefix = prefix;
  s.currency = "USD";
  s.base_currency = base;
  s.ticker = ticker;
  s.price_scale = price_scale;
  s.point_value = 1.0;
  return s;
}

}  // namespace

SymKind SymKind::from_str(const std::string& text) {
  for (const auto& k : kKinds)
    if (text == k.text) return {k.tag, {}};
  return {Tag::Other, text};
}

std::string SymKind::text() const {
  if (tag == Tag::Other) return other;
  return kKinds[static_cast<int>(tag)].text;
}

std::string SymKind::debug() const {
  if (tag == Tag::Other) return "Other(" + quoted(other) + ")";
  return kKinds[static_cast<int>(tag)].name;
}

// In these four calls price_scale is the reciprocal of min_tick, e.g. 0.1 and 10.
Sym Sym::btc_usd() { return crypto("BITSTAMP", "BTC", 1.0, 0.000001, 1.0); }
Sym Sym::eth_usd() { return crypto("BITSTAMP", "ETH", 0.1, 0.0001, 10.0); }
Sym Sym::sol_usd() { return crypto("BINANCE", "SOL", 0.01, 0.001, 100.0); }
Sym Sym::doge_usd() { return crypto("BINANCE", "DOGE", 0.0001, 0.001, 10000.0); }

std::string Sym::debug() const {
  return "Sym(ticker_id=" + debug_text(ticker_id) + ", id=" + debug_text(id) + ", kind=" + kind.debug() + ")";
}

}  // namespace tarvo
