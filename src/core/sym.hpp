#pragma once
// Instrument descriptions: identifiers, kind, currencies and the sizing steps trading code reads.
#include <optional>
#include <string>

#include "core/ohlcv.hpp"

namespace tarvo {

struct SymKind {
  enum class Tag { Stock, Future, Option, Forex, Crypto, Unknown, Other };
  Tag tag = Tag::Unknown;
  std::string other;  // the text of Other

  static SymKind from_str(const std::string& text);  // exact, case-sensitive; anything else is Other
  std::string text() const;                           // "crypto", or Other's own text
  std::string debug() const;                          // "Crypto", or Other("...")
};

struct Sym {
  std::optional<std::string> id;
  std::optional<std::string> ticker_id;
  SymKind kind;
  double min_tick = kNaN;
  double min_qty = kNaN;
  std::optional<std::string> prefix;
  std::optional<std::string> currency;
  std::optional<std::string> base_currency;
  std::optional<std::string> ticker;
  std::optional<std::string> country;
  double price_scale = kNaN;
  double point_value = kNaN;
  std::optional<std::string> metadata;

  static Sym btc_usd();
  static Sym eth_usd();
  static Sym sol_usd();
  static Sym doge_usd();

  // Sym(ticker_id=Some("BITSTAMP:BTCUSD"), id=Some("TARVO__BITSTAMP:BTCUSD"), kind=Crypto)
  std::string debug() const;
};

}  // namespace tarvo
