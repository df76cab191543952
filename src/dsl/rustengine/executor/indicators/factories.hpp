/*
 * Declares parameterless factory functions that each hand back an indicator as a std::unique_ptr
 * to the common NativeIndicator base. Ownership passes to the caller, which works with the result
 * through that base and needs no concrete class. Only declarations stand here, so including this
 * header brings in the base interface but no indicator code.
 */
#pragma once
// Constructors of the built-in indicators, one per registry id.
#include <memory>

#include "dsl/rustengine/executor/indicators/native_indicator.hpp"

namespace zz::indicators {

// The shared signature lets any of these functions fit one function-pointer type, such as a table
// entry.
std::unique_ptr<NativeIndicator> make_ma();
std::unique_ptr<NativeIndicator> make_rsi();
std::unique_ptr<NativeIndicator> make_bollinger_bands();
std::unique_ptr<NativeIndicator> make_macd();
std::unique_ptr<NativeIndicator> make_ma_cross();
std::unique_ptr<NativeIndicator> make_momentum();
std::unique_ptr<NativeIndicator> make_demarker();
std::unique_ptr<NativeIndicator> make_bulls_power();
std::unique_ptr<NativeIndicator> make_bears_power();
std::unique_ptr<NativeIndicator> make_rvi();
std::unique_ptr<NativeIndicator> make_std_dev();
std::unique_ptr<NativeIndicator> make_force_index();
std::unique_ptr<NativeIndicator> make_mfi();
std::unique_ptr<NativeIndicator> make_cmf();
std::unique_ptr<NativeIndicator> make_atr();
std::unique_ptr<NativeIndicator> make_stoch();
std::unique_ptr<NativeIndicator> make_ichimoku();
std::unique_ptr<NativeIndicator> make_sar();
std::unique_ptr<NativeIndicator> make_obv();
std::unique_ptr<NativeIndicator> make_supertrend();
std::unique_ptr<NativeIndicator> make_roc();
std::unique_ptr<NativeIndicator> make_pivot();
std::unique_ptr<NativeIndicator> make_zigzag();
std::unique_ptr<NativeIndicator> make_williams_r();

}  // namespace zz::indicators
