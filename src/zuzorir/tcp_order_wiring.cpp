#include "zuzorir/tcp_order_wiring.hpp"

#include "account/connect/tcp_service.hpp"
#include "account/trademanager/execution/mod.hpp"
#include "base/log.hpp"

namespace zz::app {
namespace {

// Orders go to whichever broker link is registered when they are sent.
class RegisteredTcpLink final : public trademanager::TcpOrderLink {
public:
    explicit RegisteredTcpLink(std::shared_ptr<connect::TcpService> service) : service_(std::move(service)) {}
    bool authenticated() const override { return service_->is_authenticated(); }
    std::expected<void, std::string> queue_order(records::BinaryMessage message) override {
        service_->send_message(std::move(message), [](connect::TcpResult r) {
            if (!r) base::log::out("❌ TCP order frame not written: {}", r.error());
        });
        return {};
    }

private:
    std::shared_ptr<connect::TcpService> service_;
};

}  // namespace

void install_tcp_order_link() {
    auto links = trademanager::default_order_links();
    links.tcp = []() -> std::shared_ptr<trademanager::TcpOrderLink> {
        auto service = connect::global_tcp_service();
        if (!service) return nullptr;
        return std::make_shared<RegisteredTcpLink>(std::move(service));
    };
    trademanager::set_default_order_links(std::move(links));
}

}  // namespace zz::app
