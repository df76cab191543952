/*
 * Pairs a settings struct with its JSON rules: Boost.Describe lists the members, and the
 * `json_options` specialization adds what differs for single fields.
 */
#pragma once
// The creation settings of one chart's loader (`config` of
// `rust_chart_data_lazy_loader_create`).

#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe.hpp>

#include "records/json/forms.hpp"

namespace zz::records {

struct LazyLoadConfig {
  std::string symbol;
  std::string interval;
  std::uint32_t initial_load_count = 0;
  std::uint32_t page_size = 0;
  double trigger_threshold = 0;
  std::uint32_t max_cache_size = 0;
  bool enable_storage = false;
  std::optional<std::string> api_base_url;
  std::string provider;
  bool operator==(const LazyLoadConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(LazyLoadConfig, (),
                      (symbol, interval, initial_load_count, page_size, trigger_threshold,
                       max_cache_size, enable_storage, api_base_url, provider))

template <>
struct json_options<LazyLoadConfig> {
  // Only `provider` is flagged as having a default; the zero and false initializers of other
  // members are C++ starting values and set no such flag.
  static constexpr JsonField fields[] = {
      {.name = "provider", .has_default = true},
  };
};

}  // namespace zz::records
