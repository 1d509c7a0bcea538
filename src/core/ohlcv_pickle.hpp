#pragma once
// The pickled form of a bar store: its timeframe, the number of bars, then its seven columns, each
// one block copied as it is stored (times in the store's microsecond form). A pickle copies the
// bars: the store it gives back is new and shares nothing with the one it came from.
#include "core/ohlcv.hpp"
#include "core/pickle.hpp"

namespace tarvo::pickle {

template <>
struct Codec<ArcOhlcv> {
  static constexpr char tag = 'O';
  static constexpr const char* name = "Ohlcv";
  // Reads the store under one read lock.
  static void put(Writer& w, const ArcOhlcv& store);
  static ArcOhlcv get(Reader& r);
};

}  // namespace tarvo::pickle
