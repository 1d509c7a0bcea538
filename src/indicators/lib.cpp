// The indicator module `tarvo._lib`, loaded from the same shared library as tarvo_core so that
// both see one `Ctx` type. Its objects are added in this order (also the order of __all__).
#include <string>

#include "binding/class.hpp"
#include "binding/module.hpp"
#include "core/version.hpp"
#include "indicators/lib.hpp"

namespace tarvo {
namespace {

// Each indicator entry has to match the name in that indicator's def, as "Incr_fn_cum_8ced03" does
// in Cum. The list also reaches tarvo._ext through lib_order(), where ext_order() keeps the
// generated classes in this sequence, so moving an entry here reorders both modules.
constexpr const char* kOrder[] = {
    "get_core_version",
    "Incr_fn_accdist_494836", "Incr_fn_cum_8ced03", "Incr_fn_change_0cddd1", "Incr_fn_barssince_5cf752",
    "Incr_fn_roc_969840", "Incr_fn_crossover_84e913", "Incr_fn_crossunder_d9bc47", "Incr_fn_cross_0a6985",
    "Incr_fn_highestbars_056f39", "Incr_fn_lowestbars_34667a", "Incr_fn_highest_767240", "Incr_fn_lowest_fb2e79",
    "Incr_fn_swma_496721", "Incr_fn_sma_73aeaf", "Incr_fn_ema_ebb8da", "Incr_fn_rma_16b7fe", "Incr_fn_wma_fb28a2",
    "Incr_fn_lwma_38b636", "Incr_fn_hma_937c41", "Incr_fn_vwma_1b28b8", "Incr_fn_dev_a813c4", "Incr_fn_tr_1a98cf",
    "Incr_fn_atr_59d517", "Incr_fn_rsi_9cbda3", "Incr_fn_cci_630142", "Incr_fn_stdev_8dc29c", "Incr_fn_aroon_bac3ef",
    "Incr_fn_supertrend_db8b53", "Incr_fn_awesome_oscillator_1a1349", "Incr_fn_balance_of_power_77053c",
    "Incr_fn_bollinger_bands_pct_b_7fc710", "Incr_fn_bollinger_bands_width_a8a884", "Incr_fn_bollinger_bands_8fee12",
    "Incr_fn_chaikin_money_flow_c5e342", "Incr_fn_chande_kroll_stop_2a596c", "Incr_fn_choppiness_index_71f4f3",
    "Incr_fn_connors_rsi_38c0f3", "Incr_fn_coppock_curve_766084", "Incr_fn_donchian_channel_ae33a7",
    "Incr_fn_macd_e5fd69", "Incr_fn_price_oscillator_81421b", "Incr_fn_relative_vigor_index_781d06",
    "Incr_fn_relative_volatility_index_cf7e8a", "Incr_fn_stochastic_rsi_660b5b", "Incr_fn_ultimate_oscillator_20c673",
    "Incr_fn_volume_oscillator_47e5ec", "Incr_fn_vortex_indicator_8172a1", "Incr_fn_williams_pct_r_2bf449",
    "Incr_fn_advance_decline_ratio_e4d2a8", "Incr_fn_detrended_price_oscillator_93b509",
    "Incr_fn_bull_bear_power_361f9a", "Incr_fn_absolute_price_oscillator_2d8afd", "Incr_fn_know_sure_thing_4417d6",
    "Incr_fn_momentum_7f20e6", "Incr_fn_trix_4a4a28", "Incr_fn_true_strength_index_31df01", "Incr_fn_dema_0f3440",
    "Incr_fn_fwma_513c70", "Incr_fn_money_flow_index_34c580", "Incr_fn_ease_of_movement_97ff69",
    "Incr_fn_elder_force_index_c3435a", "Incr_fn_tema_3a0de2"};

// Builds a new std::string on each call, so the caller owns its text.
std::string get_core_version() { return kCoreVersion; }

// The name must stay spelled as in kOrder, which lists it first.
const py::Registration version_fn{"tarvo._lib", "get_core_version",
                                  [] { return py::function<&get_core_version>("tarvo._lib", "get_core_version()"); }};

// The size -1 tells Python that the module keeps its state in globals. The method table is null
// because init_module adds the objects. Python writes to this struct and keeps using it, hence
// static and not const.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "tarvo._lib", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// The span views a static array, so it stays valid after the call.
std::span<const char* const> lib_order() { return kOrder; }

}  // namespace tarvo

// Python looks this symbol up by name: PyInit_ plus the last part of the module name, unmangled
// and exported.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__lib() {
  // The indicators take tarvo_core's Ctx: make sure its types exist whatever the import order.
  PyObject* core = PyImport_ImportModule("tarvo_core");
  // The failed import has already set the exception, which Python then raises for this import.
  if (!core) return nullptr;
  // Only the import's side effect is needed; sys.modules holds its own reference to the module.
  Py_DECREF(core);
  return tarvo::py::init_module(&tarvo::module_def, "tarvo._lib", tarvo::kOrder);
}
