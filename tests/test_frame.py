"""from_frame: stores from conventional Open/High/Low/Close/Volume frames."""
import datetime as dt

import numpy as np
import pandas as pd
import pytest

import tarvo
import tarvo_core as tc
from conftest import utc

NAN = float("nan")


def daily_frame(n=3, start="2024-01-01", tz="UTC", **renames):
    index = pd.date_range(start, periods=n, freq="D", tz=tz)
    df = pd.DataFrame({"Open": np.arange(n) + 10.0, "High": np.arange(n) + 12.0, "Low": np.arange(n) + 9.0,
                       "Close": np.arange(n) + 11.0, "Volume": np.arange(n) + 100.0}, index=index)
    return df.rename(columns=renames)


def test_index_times_and_close_times_from_the_next_open():
    store = tarvo.from_frame(daily_frame())
    assert [b.open_time for b in store.bars] == [utc(2024, 1, 1), utc(2024, 1, 2), utc(2024, 1, 3)]
    # Without a timeframe the daily spacing gives one: the last bar closes a day after it opens.
    assert [b.close_time for b in store.bars] == [utc(2024, 1, 2), utc(2024, 1, 3), utc(2024, 1, 4)]
    assert store.open == [10.0, 11.0, 12.0] and store.high == [12.0, 13.0, 14.0]
    assert store.low == [9.0, 10.0, 11.0] and store.close == [11.0, 12.0, 13.0]
    assert store.volume == [100.0, 101.0, 102.0]
    assert str(store.timeframe) == "1D"


@pytest.mark.parametrize("timeframe, last_close", [
    ("1D", utc(2024, 1, 4)),
    (tc.Timeframe.Hours(6), utc(2024, 1, 3, 6)),
    (tc.Timeframe.Months(1), utc(2024, 2, 3)),
])
def test_timeframe_closes_the_last_bar_and_becomes_the_stores(timeframe, last_close):
    store = tarvo.from_frame(daily_frame(), timeframe=timeframe)
    assert store[-1].close_time == last_close
    assert str(store.timeframe) == str(tc.Timeframe.from_str(timeframe) if isinstance(timeframe, str) else timeframe)


@pytest.mark.parametrize("column", ["open_time", "Time", "DATE"])
def test_time_column_when_the_index_has_no_times(column):
    df = daily_frame().reset_index(drop=False).rename(columns={"index": column})
    store = tarvo.from_frame(df)
    assert store[0].open_time == utc(2024, 1, 1) and store[1].close_time == utc(2024, 1, 3)


def test_lower_case_columns_zoned_times_and_missing_volume():
    df = daily_frame(2, tz="Europe/Berlin").rename(columns=str.lower).drop(columns="volume")
    store = tarvo.from_frame(df)
    assert store[0].open_time == utc(2023, 12, 31, 23)
    assert np.isnan(store.volume).all()


def test_naive_times_are_refused_unless_read_as_utc():
    df = daily_frame(tz=None)
    with pytest.raises(ValueError, match="naive_utc=True"):
        tarvo.from_frame(df)
    assert tarvo.from_frame(df, naive_utc=True)[0].open_time == utc(2024, 1, 1)


@pytest.mark.parametrize("df, error, text", [
    (daily_frame().drop(columns="Low"), ValueError, "'low'"),
    (daily_frame().reset_index(drop=True), ValueError, "DatetimeIndex"),
    (daily_frame().iloc[::-1], ValueError, "strictly increasing"),
    (daily_frame().reset_index(drop=True).assign(time=[1.7e9, 1.7e9 + 86400, 1.7e9 + 172800]), ValueError,
     "are numbers"),
    (daily_frame(), ValueError, "unknown timeframe"),
    ({"open": [1.0]}, TypeError, "DataFrame"),
])
def test_bad_frames_name_the_problem(df, error, text):
    kwargs = {"timeframe": "fortnight"} if text == "unknown timeframe" else {}
    with pytest.raises(error, match=text):
        tarvo.from_frame(df, **kwargs)


def test_empty_frame_gives_an_empty_store():
    assert len(tarvo.from_frame(daily_frame(0), timeframe="1D")) == 0


def test_weekly_calendar_resample_equals_pandas():
    rng = np.random.default_rng(3)
    n = 45  # from a Wednesday, so the first and last weeks are partial
    close = 100 + rng.normal(0, 1, n).cumsum()
    df = pd.DataFrame({"Open": close + rng.normal(0, 0.3, n), "High": close + 2, "Low": close - 2, "Close": close,
                       "Volume": rng.uniform(1, 10, n)}, index=pd.date_range("2024-01-03", periods=n, freq="D", tz="UTC"))
    weekly = tarvo.from_frame(df, timeframe="1D").resample(tc.Timeframe.Weeks(1), True)
    expected = df.resample("W-MON", closed="left", label="left").agg(
        {"Open": "first", "High": "max", "Low": "min", "Close": "last", "Volume": "sum"})
    assert [b.open_time for b in weekly.bars] == [t.to_pydatetime() for t in expected.index]
    for ours, theirs in [("open", "Open"), ("high", "High"), ("low", "Low"), ("close", "Close")]:
        assert getattr(weekly, ours) == expected[theirs].tolist()
    np.testing.assert_allclose(weekly.volume, expected["Volume"], rtol=1e-12)


# --- frames as people have them ------------------------------------------------------------------


def downloader_frame(tickers=("AAPL",), by_ticker=False, n=3):
    """One ticker's bars in a market-data downloader's layout: (field, ticker) columns with
    capitalised fields and an Adj Close, or (ticker, field) when grouped by ticker; naive dates."""
    index = pd.DatetimeIndex(pd.date_range("2024-01-01", periods=n, freq="D"), name="Date")
    columns = {}
    for k, ticker in enumerate(tickers):
        close = np.arange(n) + 11.0 + k
        fields = {"Adj Close": close * 0.5, "Close": close, "High": close + 1, "Low": close - 2,
                  "Open": close - 1, "Volume": np.arange(n) + 100.0}
        for field, values in fields.items():
            columns[(ticker, field) if by_ticker else (field, ticker)] = values
    df = pd.DataFrame(columns, index=index)
    df.columns.names = ["Ticker", "Price"] if by_ticker else ["Price", "Ticker"]
    return df


@pytest.mark.parametrize("df, adjusted, scale", [
    (downloader_frame(), False, 1.0),
    (downloader_frame(by_ticker=True), False, 1.0),
    (downloader_frame(), True, 0.5),                                   # adj close / close is 0.5
    (downloader_frame().droplevel(1, axis=1), True, 0.5),              # the same columns, flat
    (downloader_frame().droplevel(1, axis=1).drop(columns="Adj Close"), False, 1.0),
])
def test_downloader_frames_of_one_ticker(df, adjusted, scale):
    store = tarvo.from_frame(df, naive_utc=True, adjusted=adjusted)
    assert store.open == [10.0 * scale, 11.0 * scale, 12.0 * scale]
    assert store.high == [12.0 * scale, 13.0 * scale, 14.0 * scale]
    assert store.low == [9.0 * scale, 10.0 * scale, 11.0 * scale]
    assert store.close == [11.0 * scale, 12.0 * scale, 13.0 * scale]
    assert store.volume == [100.0, 101.0, 102.0]  # volumes are never adjusted
    assert [b.open_time for b in store.bars] == [utc(2024, 1, 1), utc(2024, 1, 2), utc(2024, 1, 3)]


def test_adjustment_scales_by_adj_close_over_close_bar_by_bar():
    df = downloader_frame(n=2)
    df[("Adj Close", "AAPL")] = [5.5, 9.0]  # factors 0.5 and 0.75
    store = tarvo.from_frame(df, naive_utc=True, adjusted=True)
    assert store.open == [10.0 * (5.5 / 11.0), 11.0 * (9.0 / 12.0)]
    assert store.close == [11.0 * (5.5 / 11.0), 12.0 * (9.0 / 12.0)]


@pytest.mark.parametrize("df, kwargs, text", [
    (downloader_frame(("AAPL", "MSFT")), {}, r"2 tickers \(AAPL, MSFT\); pick one, e.g. from_frame\(df.xs\('AAPL', "
                                              r"axis=1, level='Ticker'\)\)"),
    (downloader_frame(("AAPL", "MSFT"), by_ticker=True), {}, r"level='Ticker'"),
    (daily_frame(), {"adjusted": True}, "'Adj Close' column"),
])
def test_downloader_frames_refused_say_what_to_do(df, kwargs, text):
    with pytest.raises(ValueError, match=text):
        tarvo.from_frame(df, naive_utc=True, **kwargs)


def test_several_tickers_pick_one_as_the_message_says():
    df = downloader_frame(("AAPL", "MSFT"))
    store = tarvo.from_frame(df.xs("MSFT", axis=1, level="Ticker"), naive_utc=True)
    assert store.close == [12.0, 13.0, 14.0]


CSV = """Date,Open,High,Low,Close,Volume
{0},10,12,9,11,100
{1},11,13,10,12,101
{2},12,14,11,13,102
"""


@pytest.mark.parametrize("times, naive_utc, expected", [
    (["2024-01-01", "2024-01-02", "2024-01-03"], True, [utc(2024, 1, 1), utc(2024, 1, 2), utc(2024, 1, 3)]),
    (["2024-01-01T10:00:00Z", "2024-01-01T11:00:00Z", "2024-01-01T12:00:00Z"], False,
     [utc(2024, 1, 1, 10), utc(2024, 1, 1, 11), utc(2024, 1, 1, 12)]),
    # Summer time begins between the second and the third bar: the offsets differ.
    (["2024-03-31T00:00:00+01:00", "2024-03-31T01:00:00+01:00", "2024-03-31T03:00:00+02:00"], False,
     [utc(2024, 3, 30, 23), utc(2024, 3, 31, 0), utc(2024, 3, 31, 1)]),
])
@pytest.mark.parametrize("index_col", [0, None])
def test_csv_times_read_as_text(times, naive_utc, expected, index_col):
    import io

    df = pd.read_csv(io.StringIO(CSV.format(*times)), index_col=index_col)
    assert not isinstance(df.index, pd.DatetimeIndex)
    store = tarvo.from_frame(df, naive_utc=naive_utc)
    assert [b.open_time for b in store.bars] == expected
    assert store.close == [11.0, 12.0, 13.0]


@pytest.mark.parametrize("times, text", [
    (["2024-01-01", "2024-01-02", "2024-01-03"], "naive_utc=True"),
    (["2024-01-01T00:00:00+01:00", "2024-01-02T00:00:00", "2024-01-03T00:00:00+01:00"], "not times"),
    (["yesterday", "today", "tomorrow"], "not times"),
])
def test_text_times_follow_the_time_zone_rules(times, text):
    df = daily_frame().set_axis(pd.Index(times), axis=0)
    with pytest.raises(ValueError, match=text):
        tarvo.from_frame(df)


@pytest.mark.parametrize("timeframe, expected", [
    # The library's own text keeps its meaning: m is minutes, M months.
    ("1m", "1m"), ("15m", "15m"), ("1M", "1M"), ("4h", "4h"), ("1D", "1D"), ("1W", "1W"), ("1Y", "1Y"),
    # pandas' forms.
    ("1d", "1D"), ("D", "1D"), ("1h", "1h"), ("1H", "1h"), ("H", "1h"), ("60min", "60m"), ("1min", "1m"),
    ("15min", "15m"), ("5T", "5m"), ("30s", "30s"), ("30S", "30s"), ("W", "1W"), ("W-MON", "1W"), ("M", "1M"),
    ("ME", "1M"), ("MS", "1M"), ("3ME", "3M"), ("Q", "3M"), ("QE", "3M"), ("Y", "1Y"), ("YE", "1Y"),
    ("2h30min", "150m"), ("90min", "90m"), ("QE-DEC", "3M"), ("A-JUN", "1Y"), ("36h", "36h"),
    # pandas offsets and durations.
    (pd.offsets.Hour(4), "4h"), (pd.offsets.Minute(15), "15m"), (pd.offsets.Day(), "1D"), (pd.offsets.Week(), "1W"),
    (pd.offsets.MonthEnd(), "1M"), (pd.offsets.QuarterEnd(), "3M"), (pd.offsets.YearBegin(), "1Y"),
    (pd.DateOffset(months=2), "2M"), (pd.Timedelta("15min"), "15m"), (dt.timedelta(hours=4), "4h"), (dt.timedelta(minutes=90), "90m"),
    (np.timedelta64(1, "D"), "1D"),
])
def test_timeframe_forms(timeframe, expected):
    store = tarvo.from_frame(daily_frame(), timeframe=timeframe)
    assert str(store.timeframe) == expected


@pytest.mark.parametrize("timeframe", ["fortnight", "1B", "ms", "1L", "0.5s", "5 bars", "W-XYZ", "1SM",
                                       dt.timedelta(milliseconds=5), pd.offsets.BusinessDay(), pd.offsets.Milli(5)])
def test_other_timeframes_are_refused_with_the_accepted_forms(timeframe):
    with pytest.raises(ValueError, match=r"unknown timeframe .*60min, 1min, 15min, 5T.*pandas offset"):
        tarvo.from_frame(daily_frame(), timeframe=timeframe)


@pytest.mark.parametrize("index, expected, last_close", [
    (pd.bdate_range("2024-01-05", periods=6, tz="UTC"), "1D", utc(2024, 1, 13)),   # weekends skipped
    (pd.date_range("2024-01-01", periods=5, freq="4h", tz="UTC").delete(2), "4h", utc(2024, 1, 1, 20)),
    (pd.date_range("2024-01-01 09:30", periods=4, freq="15min", tz="America/New_York"), "15m",
     utc(2024, 1, 1, 15, 30)),
    (pd.date_range("2024-01-05", periods=4, freq="W-FRI", tz="UTC"), "1W", utc(2024, 2, 2)),
    (pd.date_range("2024-01-01", periods=13, freq="MS", tz="UTC"), "1M", utc(2025, 2, 1)),
    (pd.date_range("2024-01-31", periods=4, freq="ME", tz="UTC"), "1M", utc(2024, 5, 30)),
    (pd.date_range("2024-01-01", periods=5, freq="QS", tz="UTC"), "3M", utc(2025, 4, 1)),
    (pd.date_range("2020-01-01", periods=3, freq="YS", tz="UTC"), "1Y", utc(2023, 1, 1)),
    (pd.date_range("2024-01-01", periods=4, freq="90min", tz="UTC"), "90m", utc(2024, 1, 1, 6)),
    (pd.date_range("2024-01-01", periods=3, freq="14D", tz="UTC"), "2W", utc(2024, 2, 12)),
])
def test_timeframe_none_is_inferred_from_the_most_common_spacing(index, expected, last_close):
    n = len(index)
    df = pd.DataFrame({"open": 1.0, "high": 2.0, "low": 0.5, "close": 1.5}, index=index[:n])
    store = tarvo.from_frame(df)
    assert str(store.timeframe) == expected
    assert store[-1].close_time == last_close


@pytest.mark.parametrize("index", [
    pd.date_range("2024-01-01", periods=1, freq="D", tz="UTC"),
    pd.date_range("2024-01-01", periods=3, freq="100ms", tz="UTC"),
])
def test_no_spacing_to_infer_leaves_the_timeframe_unknown(index):
    df = pd.DataFrame({"open": 1.0, "high": 2.0, "low": 0.5, "close": 1.5}, index=index)
    store = tarvo.from_frame(df)
    assert store.timeframe.unknown and store[-1].close_time is None
