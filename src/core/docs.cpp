// Docstrings and Python types of tarvo_core (see binding/docs.hpp): the text a user reads in
// help() and the types the stubs carry. Percentages are fractions (0.25 is 25 %).
#include "binding/docs.hpp"

namespace tarvo {
namespace {

// Pairs each Python name with its type text and its help text, in one constant array that the
// table object at the end is built from. A bare class name carries its constructor's parameters,
// or an empty string where no constructor call is described; a dotted name carries either a
// signature with "->" or a property's type, with ", settable" added where it can be assigned.
// Adjacent literals join into one string, so the comma between type and text matters: without it
// the two would merge. The same joining splices BRACKET into signatures: "(*, " BRACKET ") ->
// Signal" reads as one parameter list starting at stop_loss.
constexpr py::MemberDoc kDocs[] = {
    // --- Timeframe ---
    {"Timeframe", "", "The length of one bar: a count of years, months, weeks, days, hours, minutes or seconds, of "
                      "ticks or ranges, or Unknown. Made by the static constructors, never by calling the class."},
    {"Timeframe.from_str", "(timeframe: str) -> Timeframe",
     "The timeframe written as text: \"15m\", \"4h\", \"1D\", \"1W\", \"1M\", \"12M\"...; text that is not a "
     "timeframe gives Unknown (no error)."},
    {"Timeframe.Years", "(value: int) -> Timeframe", "A timeframe of `value` years."},
    {"Timeframe.Months", "(value: int) -> Timeframe", "A timeframe of `value` months."},
    {"Timeframe.Weeks", "(value: int) -> Timeframe", "A timeframe of `value` weeks."},
    {"Timeframe.Days", "(value: int) -> Timeframe", "A timeframe of `value` days."},
    {"Timeframe.Hours", "(value: int) -> Timeframe", "A timeframe of `value` hours."},
    {"Timeframe.Minutes", "(value: int) -> Timeframe", "A timeframe of `value` minutes."},
    {"Timeframe.Seconds", "(value: int) -> Timeframe", "A timeframe of `value` seconds."},
    {"Timeframe.Ticks", "(value: int) -> Timeframe", "Bars of `value` ticks each (no fixed duration)."},
    {"Timeframe.Ranges", "(value: int) -> Timeframe", "Range bars of `value` (no fixed duration)."},
    {"Timeframe.Unknown", "() -> Timeframe", "The timeframe of a store whose bar length is not known."},
    {"Timeframe.from_duration", "(duration: datetime.timedelta) -> Timeframe",
     "The coarsest unit that fits the whole seconds of a positive duration (timedelta(hours=4) is 4h); ValueError "
     "when the duration is not positive."},
    {"Timeframe.years", "int | None", "the count when the unit is years, else None"},
    {"Timeframe.months", "int | None", "the count when the unit is months, else None"},
    {"Timeframe.weeks", "int | None", "the count when the unit is weeks, else None"},
    {"Timeframe.days", "int | None", "the count when the unit is days, else None"},
    {"Timeframe.hours", "int | None", "the count when the unit is hours, else None"},
    {"Timeframe.minutes", "int | None", "the count when the unit is minutes, else None"},
    {"Timeframe.seconds", "int | None", "the count when the unit is seconds, else None"},
    {"Timeframe.ticks", "int | None", "the count when the unit is ticks, else None"},
    {"Timeframe.ranges", "int | None", "the count when the unit is ranges, else None"},
    {"Timeframe.unknown", "bool", "True for the Unknown timeframe"},
    {"Timeframe.duration", "datetime.timedelta",
     "the length of one bar (a month counts 30 days, a year 365); ValueError for ticks, ranges and Unknown"},

    // --- SymKind ---
    {"SymKind", "", "The kind of an instrument: stock, future, option, forex, crypto, unknown, or another text."},
    {"SymKind.from_str", "(kind: str) -> SymKind",
     "The kind named by its text (\"stock\", \"crypto\", ...; exact case); any other text gives Other(text)."},
    {"SymKind.Stock", "() -> SymKind", "The stock kind."},
    {"SymKind.Future", "() -> SymKind", "The future kind."},
    {"SymKind.Option", "() -> SymKind", "The option kind."},
    {"SymKind.Forex", "() -> SymKind", "The forex kind."},
    {"SymKind.Crypto", "() -> SymKind", "The crypto kind."},
    {"SymKind.Unknown", "() -> SymKind", "The unknown kind."},
    {"SymKind.Other", "(kind: str) -> SymKind", "A kind of its own, named by `kind`."},

    // --- Sym ---
    {"Sym", "()",
     "An instrument description: identifiers, kind, currencies and the steps that backtests round to. `Sym()` "
     "rounds nothing (min_tick and min_qty NaN); the presets BTC_USD, ETH_USD, SOL_USD and DOGE_USD are crypto pairs."},
    {"Sym.id", "str | None, settable", "the instrument's own identifier"},
    {"Sym.ticker_id", "str | None, settable", "exchange and ticker, e.g. \"BITSTAMP:BTCUSD\""},
    {"Sym.kind", "SymKind, settable", "the kind of instrument"},
    {"Sym.min_tick", "float, settable", "price step that fills are rounded to; NaN rounds nothing"},
    {"Sym.min_qty", "float, settable", "quantity step that order sizes are rounded down to; NaN rounds nothing"},
    {"Sym.prefix", "str | None, settable", "exchange prefix"},
    {"Sym.currency", "str | None, settable", "quote currency"},
    {"Sym.base_currency", "str | None, settable", "base currency"},
    {"Sym.ticker", "str | None, settable", "ticker"},
    {"Sym.country", "str | None, settable", "country"},
    {"Sym.price_scale", "float, settable", "price scale"},
    {"Sym.point_value", "float, settable", "value of one point (not used by backtest figures)"},
    {"Sym.metadata", "str | None, settable", "free text"},
    {"Sym.from_dict", "(dict: dict[str, object] | Sym) -> Sym",
     "A Sym from a dict in the form to_dict writes (missing keys keep their defaults), or a copy of a Sym."},
    {"Sym.to_dict", "() -> dict[str, object]", "Every field under its name, the kind as its text."},
    {"Sym.BTC_USD", "() -> Sym", "Bitcoin in US dollars: prices step by 1.0, quantities by 0.000001."},
    {"Sym.ETH_USD", "() -> Sym", "Ether in US dollars: prices step by 0.1, quantities by 0.0001."},
    {"Sym.SOL_USD", "() -> Sym", "Solana in US dollars: prices step by 0.01, quantities by 0.001."},
    {"Sym.DOGE_USD", "() -> Sym", "Dogecoin in US dollars: prices step by 0.0001, quantities by 0.001."},

    // --- OhlcvBar ---
    {"OhlcvBar",
     "(open_time: datetime.datetime | None = None, close_time: datetime.datetime | None = None, open: float | None "
     "= None, high: float | None = None, low: float | None = None, close: float | None = None, volume: float | None "
     "= None)",
     "One bar: open and close times (timezone-aware UTC datetimes, or None when absent) and five prices (NaN when "
     "missing)."},
    {"OhlcvBar.open_time", "datetime.datetime | None, settable", "open time (UTC), None when absent"},
    {"OhlcvBar.close_time", "datetime.datetime | None, settable", "close time (UTC), None when absent"},
    {"OhlcvBar.open", "float, settable", "open price, NaN when missing"},
    {"OhlcvBar.high", "float, settable", "high price, NaN when missing"},
    {"OhlcvBar.low", "float, settable", "low price, NaN when missing"},
    {"OhlcvBar.close", "float, settable", "close price, NaN when missing"},
    {"OhlcvBar.volume", "float, settable", "volume, NaN when missing"},
    {"OhlcvBar.merge", "(other: OhlcvBar) -> OhlcvBar",
     "A new bar spanning both bars, as resampling folds them: open from the earlier, close from the later, the "
     "extreme high and low, the summed volume."},
    {"OhlcvBar.to_dict", "() -> dict[str, object]", "The seven fields under their names."},
    {"OhlcvBar.from_dict", "(obj: object) -> OhlcvBar",
     "A bar read from the seven attributes of any object (an OhlcvBar, a frame row...); AttributeError when one is "
     "missing."},

    // --- Ohlcv ---
    {"Ohlcv", "()",
     "A shared store of bars. Copies made with copy/ref, every Ctx built on it and everything built on that Ctx "
     "share the same bars. For a pandas frame in the usual Open/High/Low/Close/Volume layout use "
     "tarvo.from_frame."},
    {"Ohlcv.from_bars", "(bars: Sequence[OhlcvBar]) -> Ohlcv", "A new store holding copies of the bars in order."},
    {"Ohlcv.timeframe", "Timeframe, settable", "the length of one bar; Unknown unless set or resampled"},
    {"Ohlcv.open_time", "list[datetime.datetime | None]", "open time of every bar"},
    {"Ohlcv.close_time", "list[datetime.datetime | None]", "close time of every bar"},
    {"Ohlcv.open", "list[float]", "open price of every bar"},
    {"Ohlcv.high", "list[float]", "high price of every bar"},
    {"Ohlcv.low", "list[float]", "low price of every bar"},
    {"Ohlcv.close", "list[float]", "close price of every bar"},
    {"Ohlcv.volume", "list[float]", "volume of every bar"},
    {"Ohlcv.bars", "list[OhlcvBar]", "copies of every bar"},
    {"Ohlcv.slice", "(slice: slice) -> Ohlcv",
     "A new, independent store of the bars in the slice's range (a step is not applied; a negative step is "
     "refused)."},
    {"Ohlcv.head", "(count: int) -> Ohlcv", "A new, independent store of the first `count` bars."},
    {"Ohlcv.tail", "(count: int) -> Ohlcv", "A new, independent store of the last `count` bars."},
    {"Ohlcv.copy", "() -> Ohlcv", "A second handle to the same bars (not a copy of them)."},
    {"Ohlcv.ref", "() -> Ohlcv", "A second handle to the same bars, as copy."},
    {"Ohlcv.extend", "(other: Ohlcv) -> None", "Appends copies of the bars of `other`."},
    {"Ohlcv.resample", "(timeframe: Timeframe, align_utc: bool) -> Ohlcv",
     "A new store of coarser bars: by bar count for ticks and ranges, by windows anchored at the data, or with "
     "align_utc by UTC calendar windows (weeks start on Monday 00:00)."},
    {"Ohlcv.sort", "(ascending: bool) -> None", "Sorts the bars by open time in place (absent times first)."},
    {"Ohlcv.reverse", "() -> None", "Reverses the order of the bars in place."},
    {"Ohlcv.clear", "() -> None", "Removes every bar."},
    {"Ohlcv.pop", "() -> OhlcvBar | None", "Removes and returns the last bar; None when empty."},
    {"Ohlcv.shift", "() -> OhlcvBar | None", "Removes and returns the first bar; None when empty."},
    {"Ohlcv.push", "(bar: OhlcvBar) -> None", "Appends a copy of the bar (no checks)."},
    {"Ohlcv.push_many", "(bars: Sequence[OhlcvBar]) -> None", "Appends copies of the bars in order."},
    {"Ohlcv.from_pandas", "(df: object) -> Ohlcv",
     "A new store from the columns open_time (or time), close_time, open, high, low, close and volume of a frame "
     "(or any object with those attributes); missing columns give absent times and NaN prices."},
    {"Ohlcv.to_pandas", "() -> pandas.DataFrame", "A DataFrame of the seven columns, one row per bar."},
    {"Ohlcv.sanity_check", "() -> tuple[bool, list[str]]",
     "Checks the order of the times and the prices: (True, []) when nothing is wrong, else False and one line per "
     "problem."},

    // --- Ctx / CtxSkip ---
    {"Ctx", "(ohlcv: Ohlcv | None = None, sym: Sym | None = None)",
     "A cursor over the bars of a store for an instrument. Indicators and backtests built on a Ctx share its "
     "position: moving it through any of them moves it for all (use copy for a cursor of its own). Iterating it "
     "yields bar indices."},
    {"Ctx.copy", "() -> Ctx", "A new cursor at the same position that moves on its own."},
    {"Ctx.ref", "() -> Ctx", "Another handle to this very cursor."},
    {"Ctx.reset", "() -> None", "Back to before the first bar."},
    {"Ctx.next", "() -> int | None", "Moves to the next bar and returns its index; None at the end."},
    {"Ctx.skip", "(skip: CtxSkip) -> None", "Jumps to the bar the skip names (clamped to the last bar)."},
    {"Ctx.bar_index", "int", "index of the current bar"},
    {"Ctx.bar", "OhlcvBar", "copy of the current bar; IndexError when the store has no such bar"},
    {"Ctx.is_initialized", "bool", "False until the cursor first moves onto a bar"},
    {"Ctx.sym", "Sym", "copy of the instrument"},
    {"Ctx.ohlcv", "Ohlcv", "the store the cursor walks (shared)"},
    {"CtxSkip", "", "Where Ctx.skip and Backtest.skip go. Made by the static constructors."},
    {"CtxSkip.end", "() -> CtxSkip", "To the last bar."},
    {"CtxSkip.bars", "(bars: int) -> CtxSkip", "`bars` bars forward."},
    {"CtxSkip.bar_index", "(bar_index: int) -> CtxSkip", "To the bar with this index."},
    {"CtxSkip.open_time_eq", "(open_time: datetime.datetime) -> CtxSkip",
     "To the first bar opening exactly at `open_time`, else the last bar."},
    {"CtxSkip.open_time_geq", "(open_time: datetime.datetime) -> CtxSkip",
     "To the first bar opening at or after `open_time`, else the last bar."},

    // --- Signal ---
#define BRACKET "stop_loss: float | None = None, take_profit: float | None = None, stop_loss_pct: float | None = None, take_profit_pct: float | None = None, trail: float | None = None, trail_pct: float | None = None"
#define BRACKET_DOC                                                                                        \
  "Brackets (keyword-only) protect the trade the order opens: stop_loss/take_profit are prices, "          \
  "stop_loss_pct/take_profit_pct fractions of the entry fill price, trail a trailing distance in price and " \
  "trail_pct one as a fraction of the best price since entry."
    {"Signal", "", "What a strategy wants on a bar; Backtest.signal turns it into at most one order."},
    {"Signal.Hold", "() -> Signal", "No order."},
    {"Signal.Size", "(size: float, *, " BRACKET ") -> Signal",
     "An order of `size` contracts, added to the position (negative sells); not a target: Size(1.0) given on two "
     "bars buys two contracts. " BRACKET_DOC},
    {"Signal.Equity_pct", "(equity_pct: float, *, " BRACKET ") -> Signal",
     "Target position worth this share of equity (1.0 all in long, -1.0 all in short). " BRACKET_DOC},
    {"Signal.Close_all", "() -> Signal", "Closes every open trade."},
    {"Signal.Long", "(*, " BRACKET ") -> Signal", "All equity long: Equity_pct(1.0). " BRACKET_DOC},
    {"Signal.Short", "(*, " BRACKET ") -> Signal", "All equity short: Equity_pct(-1.0). " BRACKET_DOC},
    {"Signal.Cash", "(amount: float, *, " BRACKET ") -> Signal",
     "A market order worth `amount` at the current close (negative sells), rounded as Equity_pct sizes are. "
     "" BRACKET_DOC},
    {"Signal.Risk", "(risk: float, stop_distance: float, *, " BRACKET ") -> Signal",
     "A market order sized so that a move of `stop_distance` against it loses `risk` x equity (negative sells); "
     "unless a stop_loss or stop_loss_pct is given, its stop-loss sits `stop_distance` from the entry fill. "
     "" BRACKET_DOC},
    {"Signal.Limit", "(size: float | None, limit: float, *, expiry: int | None = None, " BRACKET ") -> Signal",
     "A limit order of `size` contracts (None: the whole position when it fills, an exit). From the next bar on, "
     "a buy fills when the low reaches the limit, at the lower of the open and the limit; a sell mirrors. "
     "`expiry`: bars it may wait after the bar it was given on (None: until cancelled). " BRACKET_DOC},
    {"Signal.Stop", "(size: float | None, stop: float, *, expiry: int | None = None, " BRACKET ") -> Signal",
     "A stop order of `size` contracts (None: the whole position when it fills, an exit). From the next bar on, "
     "a buy fills when the high reaches the stop, at the higher of the open and the stop; a sell mirrors. "
     "" BRACKET_DOC},
    {"Signal.StopLimit",
     "(size: float | None, stop: float, limit: float, *, expiry: int | None = None, " BRACKET ") -> Signal",
     "A limit order that waits for its stop: once the bar reaches the stop it is a limit order at `limit`. On the "
     "bar of its trigger it fills only where the limit is reachable after the stop: at the open's price when the "
     "bar opened through the stop, else at the stop when the limit is at or beyond it. " BRACKET_DOC},
    {"Signal.Cancel", "(order_id: int) -> Signal", "Removes the pending order with this id (see Backtest.cancel)."},
    {"Signal.id", "str | None, settable", "tag of the order"},
    {"Signal.comment", "str | None, settable", "free text"},

#undef BRACKET
#undef BRACKET_DOC

    // --- Trades ---
    {"TradeEvent", "", "One fill of a trade (a read-only snapshot)."},
    {"TradeEvent.id", "str | None", "tag of the order that filled"},
    {"TradeEvent.order_bar_index", "int", "bar on which the order was given"},
    {"TradeEvent.fill_bar_index", "int", "bar on which the order filled"},
    {"TradeEvent.price", "float", "fill price, rounded to the instrument's tick"},
    {"TradeEvent.comment", "str | None", "comment"},
    {"TradeEvent.to_dict", "() -> dict[str, object]", "The five fields under their names."},
    {"Trade", "", "One position from its entry fill to its exit fill (a read-only snapshot)."},
    {"Trade.size", "float", ""},
    {"Trade.entry", "TradeEvent | None", "the opening fill"},
    {"Trade.exit", "TradeEvent | None", "the closing fill; None while the trade is open"},
    {"Trade.pnl", "float", "realised profit of a closed trade, unrealised at the last mark of an open one; net of fees"},
    {"Trade.fees", "float", "fees charged to the trade: its share of the entry fill's fee and, once closed, of the exit's"},
    {"Trade.direction", "TradeDirection", "Long for a size >= 0, else Short"},
    {"Trade.is_active", "bool", "entered and not closed"},
    {"Trade.is_closed", "bool", "closed"},
    {"Trade.to_dict", "() -> dict[str, object]", "size, pnl, entry and exit (dicts or None)."},
    {"TradeDirection", "", "Long (1) or Short (-1); equal to another TradeDirection or to its int value."},

    // --- Backtest ---
    {"Backtest",
     "(ctx: Ctx, initial_capital: float = 1000.0, process_orders_on_close: bool = False, debug: bool = False, *, "
     "commission: float = 0.0, commission_fixed: float = 0.0, commission_per_unit: float = 0.0, "
     "commission_min: float = 0.0, slippage: float = 0.0, slippage_ticks: float = 0.0, margin: float | None = None, "
     "maintenance_margin: float | None = None, bar_path: bool = False)",
     "A backtest on the bars of a cursor. Each bar: the open event fills the orders of the previous bar at this "
     "bar's open (or, with process_orders_on_close, the close event fills them at the close) and marks equity at "
     "the close. Drive it bar by bar (iterate, signal, on_bar_close) or hand it a whole run (signal_list, "
     "signal_dict, skip). Results: the properties below, and tarvo.stats / trades_frame / equity_series.\n\n"
     "Costs and margin (keyword-only, all off by default): the fee of a fill is max(commission x value + "
     "commission_fixed + commission_per_unit x contracts, commission_min); slippage (a fraction) and slippage_ticks "
     "move every fill price against the trader, never past a limit. margin is the share of position value an "
     "opening fill needs in free equity (else it is rejected, see rejected_orders); below maintenance_margin at a "
     "mark every open trade closes (a margin call). When a bar reaches a trade's stop and its target, the stop "
     "fills, unless bar_path is set: then the level the bar's open-low-high-close path (open-high-low-close on a "
     "falling bar) meets first fills."},
    {"Backtest.on_bar_open", "() -> None", "Runs the open event on the cursor's current bar."},
    {"Backtest.cancel", "(order_id: int) -> bool", "Removes a pending order; False when no order with that id is pending."},
    {"Backtest.fees_paid", "float", "every fill's fee, summed"},
    {"Backtest.margin_calls", "int", "times the maintenance margin closed every open trade"},
    {"Backtest.rejected_orders", "list[dict[str, object]]",
     "orders the margin refused to open: id, bar_index and reason"},
    {"Backtest.pending_orders", "list[dict[str, object]]",
     "orders waiting to fill: id, type, size (None: the whole position), limit, stop, bar_index, expiry"},
    {"Backtest.last_order_id", "int | None", "the order the last signal call placed, or None"},
    {"Backtest.on_bar_close", "() -> None", "Runs the close event on the cursor's current bar."},
    {"Backtest.signal", "(signal: Signal) -> None", "Places the order for a signal on the current bar."},
    {"Backtest.signal_list", "(signals: Sequence[Signal | None]) -> None",
     "One bar cycle per item, from the bar after the cursor's; None places nothing."},
    {"Backtest.signal_dict", "(signals: dict[int, Signal]) -> None",
     "Runs every remaining bar, placing each signal on the bar its key counts (from the bar after the cursor's)."},
    {"Backtest.skip", "(skip: CtxSkip) -> None", "Runs bar cycles without signals up to the bar the skip names."},
    {"Backtest._repr_html_", "() -> str | None",
     "The figures of tarvo.stats as an HTML table, for notebooks; None without pandas."},
    {"Backtest.run_signals",
     "(entries: Any, exits: Any = None, short_entries: Any = None, short_exits: Any = None) -> None",
     "Runs boolean entry and exit columns (arrays, Series or sequences, one value per bar; NaN and None are "
     "false): signal_list(tarvo.signals(entries, exits, short_entries, short_exits)) in one native call. On one "
     "bar an entry and an exit of the same side cancel, and so do a long and a short entry; an entry of the side "
     "held and an exit of a side not held give nothing; an entry reverses the other side. Entries are Long and "
     "Short, exits Equity_pct(0.0); the side starts flat."},
    {"Backtest.sharpe_ratio", "(rfr: float) -> float",
     "Mean per-bar return over its population deviation, after the per-bar risk-free rate; not annualised."},
    {"Backtest.sortino_ratio", "(rfr: float) -> float",
     "Mean per-bar return over the deviation of the negative returns, after the per-bar risk-free rate."},
    {"Backtest.to_pine", "() -> str", "The trades as a script strategy text."},
    {"Backtest.display", "() -> None", "Prints the report of the run."},
    {"Backtest.initial_capital", "float", "starting capital"},
    {"Backtest.process_orders_on_close", "bool", "whether orders fill at the close of their own bar"},
    {"Backtest.ctx", "Ctx", "the cursor the backtest moves (shared)"},
    {"Backtest.equity", "float", "last entry of equity_list, or the initial capital"},
    {"Backtest.equity_list", "list[float]", "per bar: initial capital + net profit + open profit at the close"},
    {"Backtest.net_equity", "float", ""},
    {"Backtest.net_equity_list", "list[float]", "per bar: initial capital + net profit"},
    {"Backtest.pnl_list", "list[float]", "realised pnl of each closed trade, in closing order"},
    {"Backtest.open_profit", "float", "unrealised pnl of the open trades"},
    {"Backtest.net_profit", "float", "sum of realised pnl"},
    {"Backtest.net_profit_pct", "float", "net profit over initial capital (a fraction)"},
    {"Backtest.gross_profit", "float", "sum of the winning trades' pnl"},
    {"Backtest.gross_profit_pct", "float", "gross profit over initial capital (a fraction)"},
    {"Backtest.gross_loss", "float", "sum of the losing trades' losses, as a positive number"},
    {"Backtest.gross_loss_pct", "float", "gross loss over initial capital (a fraction)"},
    {"Backtest.win_rate", "float", "winning over closed trades (a fraction); NaN without closed trades"},
    {"Backtest.profit_factor", "float", "gross profit over gross loss; NaN when there is no loss"},
    {"Backtest.avg_trade", "float", "net profit per closed trade"},
    {"Backtest.avg_winning_trade", "float", "gross profit per winning trade"},
    {"Backtest.avg_losing_trade", "float", "gross loss per losing trade (positive)"},
    {"Backtest.avg_win_loss_ratio", "float", "average win over average loss"},
    {"Backtest.returns_list", "list[float]", "simple returns of equity_list, bar to bar"},
    {"Backtest.position_size", "float", "signed position in contracts"},
    {"Backtest.open_trades", "list[Trade]", "copies of the open trades, oldest first"},
    {"Backtest.closed_trades", "list[Trade]", "copies of the closed trades, in closing order"},
    {"Backtest.trades", "list[Trade]", "open trades, then closed trades"},

    // --- Portfolio ---
    {"Portfolio",
     "(legs: dict[str, tuple[Ohlcv, Sym] | Ohlcv], initial_capital: float = 1000.0, process_orders_on_close: bool = "
     "False, *, commission: float = 0.0, commission_fixed: float = 0.0, commission_per_unit: float = 0.0, "
     "commission_min: float = 0.0, slippage: float = 0.0, slippage_ticks: float = 0.0, margin: float | None = None, "
     "maintenance_margin: float | None = None, bar_path: bool = False, "
     "leg_settings: dict[str, dict[str, object]] | None = None)",
     "Many instruments trading one account. Each leg (a name, its bars and its Sym) keeps the order book of a "
     "Backtest, with its rules, costs and order kinds; the legs share the cash, the equity that sizes Equity_pct "
     "and Risk orders, and the margin. The bars are merged on open time: a step is every distinct open time of any "
     "leg, in order; at a step only the legs with a bar there fill and move, the others keep their marks. The legs "
     "fill in leg order, except that those whose queued market orders sell against their position go first (a "
     "rotation's sales free the margin its buys need). Equity "
     "= initial capital + every leg's net profit (fees deducted) + every leg's open profit. The costs and margin "
     "keywords are those of Backtest, for every leg; leg_settings overrides them per leg ({name: {keyword: "
     "value}}). With several legs the account makes the margin call: at a step's fill event, when the equity is "
     "below the sum over legs of maintenance_margin x |position| x price, every leg with a bar at that step closes "
     "all its open trades at its price (a leg without one cannot fill; the check runs again at every step). Open "
     "times must be present and increasing in every leg (ValueError otherwise). Drive it step by step (iterate, signal, on_step_close, "
     "rebalance) or in bulk (signal_dict); results: the properties below, and tarvo.stats / trades_frame / "
     "equity_series / positions_frame."},
    {"Portfolio.on_step_close", "() -> None",
     "Runs the close events of the legs that moved at the current step (and their fills, with "
     "process_orders_on_close), then writes the step's equity."},
    {"Portfolio.signal", "(leg: str, signal: Signal) -> None",
     "Places the order for a signal on a leg, sized on the account's equity and the leg's current price; "
     "ValueError for an unknown leg or one that has had no bar yet."},
    {"Portfolio.cancel", "(leg: str, order_id: int) -> bool",
     "Removes a pending order of a leg; False when none with that id is pending."},
    {"Portfolio.rebalance", "(weights: dict[str, float]) -> dict[str, float]",
     "Target weights per leg as fractions of equity (negative: short): each becomes the market order that moves "
     "the leg's position to weight x equity / price, at the leg's current price, on its quantity steps; legs not "
     "named keep their positions. Returns the size ordered per leg (legs already on target are left out). "
     "ValueError, nothing placed, for a NaN or infinite weight, an unknown leg, or a leg without a price yet."},
    {"Portfolio.signal_dict", "(signals: dict[str, Sequence[Signal | None]]) -> None",
     "Runs every remaining step in one native loop; each leg's list holds one item per bar of that leg, from its "
     "next bar on (None places nothing). ValueError, nothing run, when a list is longer than its leg's remaining "
     "bars."},
    {"Portfolio.position", "(leg: str) -> float", "The leg's signed position in contracts."},
    {"Portfolio.display", "() -> None",
     "Prints the portfolio's report: the account's figures, one row per leg (position, net and open profit, fees, "
     "closed trades) and the chart of the account's equity."},
    {"Portfolio.leg_trades", "(leg: str) -> list[Trade]", "Copies of the leg's trades: open ones, then closed ones."},
    {"Portfolio.leg_stats", "(leg: str) -> dict[str, object]",
     "The leg's figures: position, price, exposure (|position| x price), net_profit, open_profit, fees_paid, "
     "closed_trades, open_trades, rejected_orders, margin_calls, bars (run so far)."},
    {"Portfolio.legs", "list[str]", "the legs' names, in leg order"},
    {"Portfolio.initial_capital", "float", "starting capital of the account"},
    {"Portfolio.process_orders_on_close", "bool", "whether orders fill at the close of their own bar"},
    {"Portfolio.times", "list[datetime.datetime]", "the open time of every step of the calendar"},
    {"Portfolio.step", "int | None", "the index of the current step, None before the first"},
    {"Portfolio.step_legs", "list[str]", "the legs with a bar at the current step"},
    {"Portfolio.equity", "float", "last entry of equity_list, or the initial capital"},
    {"Portfolio.equity_list", "list[float]", "per step: initial capital + net profit + open profit of every leg"},
    {"Portfolio.net_profit", "float", "realised pnl of every leg, fees deducted"},
    {"Portfolio.open_profit", "float", "unrealised pnl of every leg's open trades"},
    {"Portfolio.fees_paid", "float", "every fill's fee, over all legs"},
    {"Portfolio.rejected_orders", "list[dict[str, object]]",
     "orders the margin refused to open: leg, id, bar_index (of the leg) and reason"},
    {"Portfolio.margin_calls", "int",
     "steps at which the maintenance margin closed the open trades of the legs (with one leg: its own calls)"},
    {"Portfolio.last_order_id", "int | None", "the order the last signal call placed (on its leg), or None"},

    // --- functions ---
    {"_get_core_version", "() -> str", "The version of the native library."},
    {"expectancy", "(pnl: Sequence[float]) -> float",
     "Average kept win and average loss weighted by their shares, over the size of the average loss (the smallest "
     "win is left out)."},
    {"expectancy_score", "(expectancy: float, opportunity_bars: float) -> float", "expectancy × opportunity_bars."},
    {"pnl", "(qty: float, entry_price: float, current_price: float) -> float", "qty × (current_price − entry_price)."},
    {"profit_factor", "(gross_profit: float, gross_loss: float) -> float", "gross_profit ÷ gross_loss; NaN for no loss."},
    {"long_net_profit_ratio", "(long_net_profit: float, short_net_profit: float) -> float",
     "−long_net_profit ÷ short_net_profit; NaN when short_net_profit is 0."},
    {"win_rate", "(profitable_trades: int, total_trades: int) -> float", "A fraction; NaN without trades."},
    {"avg_trade", "(net_profit: float, closed_trades: int) -> float", "Net profit per trade; NaN without trades."},
    {"avg_winning_trade", "(gross_profit: float, winning_trades: int) -> float", "NaN without winning trades."},
    {"avg_losing_trade", "(gross_loss: float, losing_trades: int) -> float", "NaN without losing trades."},
    {"avg_win_loss_ratio", "(avg_winning_trade: float, avg_losing_trade: float) -> float",
     "NaN when the average loss is 0."},
    {"sharpe_ratio", "(mean_returns: float, std_returns: float, risk_free_rate: float) -> float",
     "(mean − rfr) ÷ std; NaN when std is 0. Not annualised."},
    {"sortino_ratio", "(mean_returns: float, negative_returns_stdev: float, risk_free_rate: float) -> float",
     "(mean − rfr) ÷ downside deviation; NaN when it is 0."},
    {"omega_ratio", "(positive_returns_sum: float, negative_returns_sum: float, risk_free_rate: float) -> float",
     "(positive sum − rfr) ÷ negative sum; NaN when it is 0."},
    {"net_profit_pct", "(net_profit: float, initial_capital: float) -> float", "A fraction of the capital."},
    {"gross_profit_pct", "(gross_profit: float, initial_capital: float) -> float", "A fraction of the capital."},
    {"gross_loss_pct", "(gross_loss: float, initial_capital: float) -> float", "A fraction of the capital."},
    {"long_net_profit_pct", "(long_net_profit: float, initial_capital: float) -> float", "A fraction of the capital."},
    {"short_net_profit_pct", "(short_net_profit: float, initial_capital: float) -> float", "A fraction of the capital."},
    {"accuracy", "(tp_count: float, fp_count: float, fn_count: float, tn_count: float) -> float",
     "(tp + tn) ÷ all four counts."},
    {"precision", "(tp_count: float, fp_count: float) -> float", "tp ÷ (fp + tp)."},
    {"recall", "(tp_count: float, fn_count: float) -> float", "tp ÷ (fn + tp)."},
    {"f1", "(precision: float, recall: float) -> float", "Their harmonic mean; NaN when both are 0."},

    // --- pickling: each data class restores its value from the bytes its __reduce__ gives ---
    {"Timeframe._unpickle", "(state: bytes) -> Timeframe", "The Timeframe of a pickled state (pickle support)."},
    {"Sym._unpickle", "(state: bytes) -> Sym", "The Sym of a pickled state (pickle support)."},
    {"SymKind._unpickle", "(state: bytes) -> SymKind", "The SymKind of a pickled state (pickle support)."},
    {"Ohlcv._unpickle", "(state: bytes) -> Ohlcv", "The Ohlcv of a pickled state (pickle support)."},
    {"OhlcvBar._unpickle", "(state: bytes) -> OhlcvBar", "The OhlcvBar of a pickled state (pickle support)."},
    {"Signal._unpickle", "(state: bytes) -> Signal", "The Signal of a pickled state (pickle support)."},
    {"Trade._unpickle", "(state: bytes) -> Trade", "The Trade of a pickled state (pickle support)."},
    {"TradeEvent._unpickle", "(state: bytes) -> TradeEvent", "The TradeEvent of a pickled state (pickle support)."},
    {"TradeDirection._unpickle", "(state: bytes) -> TradeDirection", "The TradeDirection of a pickled state (pickle support)."},

    // --- tarvo._lib and tarvo._ext ---
    {"get_core_version", "() -> str", "The version of the native library."},
    {"backtest_summary", "(bt: Backtest, periods_per_year: float | None = None) -> dict[str, float]", "The figures behind tarvo.stats, as fractions."},
    {"backtest_trades", "(bt: Backtest) -> dict[str, list[object]]", "The columns behind tarvo.trades_frame."},
    {"portfolio_summary", "(pf: Portfolio, periods_per_year: float | None = None) -> dict[str, float]",
     "The figures behind tarvo.stats of a Portfolio, as fractions."},
    {"portfolio_trades", "(pf: Portfolio) -> dict[str, list[object]]",
     "The columns behind tarvo.trades_frame of a Portfolio (fill steps in entry_bar and exit_bar)."},
    {"member_types", "() -> dict[str, str]", "The Python types of the documented members, for the stubs."},
    {"signals",
     "(entries: Any, exits: Any = None, short_entries: Any = None, short_exits: Any = None) -> list[Signal | None]",
     "Boolean entry and exit columns as the list of Signal or None that Backtest.signal_list takes (see "
     "tarvo.signals)."},
};

// Constructing this object is what hands the array over: its name is local to this source file and
// nothing else here uses it, so it has no effect beyond its construction. It has to stay below
// kDocs, which must be declared before it can be passed. The array and its string literals have
// static storage, so pointers to them stay valid until the program ends, and a new entry in the
// array needs no change here.
const py::DocTable docs{kDocs};

}  // namespace
}  // namespace tarvo
