/*
 * Declares one Codec specialisation per value record, which is what encode, decode and the nested
 * record calls look up by type.
 */
#pragma once
// Pickled forms of the value records (see core/pickle.hpp for the layout rules).
#include "core/ohlcv.hpp"
#include "core/pickle.hpp"
#include "core/signal.hpp"
#include "core/sym.hpp"
#include "core/timeframe.hpp"
#include "core/trade.hpp"

namespace tarvo::pickle {

#define TARVO_CODEC(T, Tag)                   \
  template <>                                 \
  struct Codec<T> {                           \
    static constexpr char tag = Tag;          \
    static constexpr const char* name = #T;   \
    static void put(Writer& w, const T& v);   \
    static T get(Reader& r);                  \
  }

// The tags must stay distinct, so that the bytes of one record are refused as another, and
// unchanged, or existing pickles stop loading.
TARVO_CODEC(Timeframe, 'F');
TARVO_CODEC(SymKind, 'K');
TARVO_CODEC(Sym, 'S');
TARVO_CODEC(OhlcvBar, 'B');
TARVO_CODEC(Signal, 'G');
TARVO_CODEC(TradeEvent, 'E');
TARVO_CODEC(Trade, 'T');
TARVO_CODEC(TradeDirection, 'D');

#undef TARVO_CODEC

}  // namespace tarvo::pickle
