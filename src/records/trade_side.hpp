#pragma once
#include <boost/describe.hpp>

namespace zz::records {

// Side of a position, order or trade; binary index 0 or 1.
enum class TradeSide { Long, Short };
BOOST_DESCRIBE_ENUM(TradeSide, Long, Short)

}  // namespace zz::records
