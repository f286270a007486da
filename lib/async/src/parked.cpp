#include "parked.hpp"

#include <unordered_map>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace asio = boost::asio;

namespace tdlib::async::detail {

struct ParkedRegistry {
    std::mutex mu;
    std::unordered_map<ParkedBase*, std::weak_ptr<ParkedBase>> items;
};

namespace {

// Lives as long as its execution context; shut down when the context is destroyed, before the
// scheduler, so the task unwinding that dropping a handler queues is itself destroyed there.
class ParkedService : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit ParkedService(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), registry(std::make_shared<ParkedRegistry>()) {}

    void shutdown() override {
        for (;;) {
            std::vector<std::shared_ptr<ParkedBase>> held;
            {
                std::lock_guard lk(registry->mu);
                for (auto& [_, w] : registry->items)
                    if (auto p = w.lock()) held.push_back(std::move(p));
                registry->items.clear();
            }
            if (held.empty()) return;
            for (auto& p : held) p->drop();
        }
    }

    std::shared_ptr<ParkedRegistry> registry;
};

}  // namespace

std::shared_ptr<ParkedRegistry> parked_registry(const asio::any_io_executor& ex) {
    auto& ctx = asio::query(ex, asio::execution::context);
    return asio::use_service<ParkedService>(ctx).registry;
}

void registry_add(ParkedRegistry& r, const std::shared_ptr<ParkedBase>& p) {
    std::lock_guard lk(r.mu);
    r.items.emplace(p.get(), p);
}

void registry_remove(ParkedRegistry& r, ParkedBase* p) {
    std::lock_guard lk(r.mu);
    r.items.erase(p);
}

}  // namespace tdlib::async::detail
