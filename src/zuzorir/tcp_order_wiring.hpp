#pragma once
// The trade manager's TCP order link over the broker connection that is
// registered process-wide.
namespace zz::app {

void install_tcp_order_link();

}  // namespace zz::app
