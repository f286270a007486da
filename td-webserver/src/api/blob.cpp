/*
 * Serves clipboard blobs and thumbnails from memory blocks that answers in flight share. A handler
 * asks the HeldBlocks of its router for a key; the first request loads the bytes through the
 * resource facade, and later ones reuse the block while some answer still holds it. The map has
 * only weak references to the blocks, so it does not prolong their life. Requests for one key
 * queue on that key's slot, while different keys load side by side.
 */
#include "td_webserver/api/blob.hpp"

#include <map>
#include <mutex>

#include "td_webserver/api/response.hpp"
#include "tdlib/fs/large_buffer.hpp"
#include "tdlib/async/mutex.hpp"
#include "tdlib/log/log.hpp"

namespace td_webserver::api::blob {
namespace {

constexpr const char* kTarget = "td_webserver::api::blob";

using td_application::facade::resource::ResolvedResource;
using td_application::facade::resource::ResourceError;
using td_application::facade::resource::ResourceFacade;
using tdlib::http::Request;
using tdlib::http::Response;

std::shared_ptr<ResourceFacade> facade_of(const DaemonApiState& state) {
    return state.app ? state.app->resource() : nullptr;
}

Response facade_unavailable() { return ApiError::runtime_unavailable("resource facade unavailable").response(); }

// Shared as const once loaded, so several answers can send from one block without a lock.
struct Held {
    tdlib::fs::ByteBlock bytes;
    std::optional<std::string> mime_type;
};

// The bytes as they are, sent from the block the store read them into; the MIME type comes from
// stored data (possibly a peer's), so the HTTP layer refuses one that may not be sent as a header
// value.
Response bytes_answer(std::shared_ptr<const Held> held) {
    const auto bytes = held->bytes.bytes();
    const std::string_view view{reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    auto type = held->mime_type.value_or("application/octet-stream");
    // The view points into the block, so the body takes the owning pointer along with it. Moving
    // that pointer does not move the bytes, and the view stays valid.
    return tdlib::http::bytes_response(200, std::move(type), tdlib::http::HeldBody{std::move(held), view});
}

Response internal_error() { return tdlib::http::text_response(500, "internal error"); }

using Read = std::expected<std::shared_ptr<const Held>, ResourceError>;

}  // namespace

class HeldBlocks {
public:
    // The copy an answer still holds for `key`, else the one `load` reads. Readers of one key take
    // turns, so that requests arriving together read it once.
    template <class Load>
    boost::asio::awaitable<Read> get(std::string key, Load load) {
        // Registered before the first suspension, so the slot cannot be erased while this request
        // waits for its turn.
        auto slot = enter(key);
        // Left however this ends, an aborted request included.
        std::shared_ptr<void> leaving(nullptr, [this, slot](void*) { leave(*slot); });
        // The guard is declared after `leaving` and so destroyed before it: the turn is given up
        // while the slot still counts this request.
        auto lock = slot->turn.lock();
        auto guard = co_await std::move(lock);
        // An expected holding a pointer that is null when no answer has the block any more;
        // `!*out` tests that pointer, not the expected. Locking also takes a share, so the block
        // cannot vanish between the test and its use.
        Read out = slot->block.lock();
        if (!*out) {
            auto op = load();
            auto resource = co_await std::move(op);
            if (resource) {
                auto held = std::make_shared<const Held>(Held{std::move(resource->bytes), std::move(resource->mime_type)});
                slot->block = held;
                out = std::move(held);
            } else {
                // A failure is not kept in the slot, so the next request in the queue loads again.
                out = std::unexpected(std::move(resource.error()));
            }
        }
        co_return out;
    }

private:
    // `users` is guarded by mu_, and `block` is read and written by whoever has the turn.
    struct Slot {
        tdlib::async::Mutex turn;
        std::weak_ptr<const Held> block;
        std::size_t users = 0;
    };

    std::shared_ptr<Slot> enter(const std::string& key) {
        std::lock_guard lk(mu_);
        auto& slot = slots_[key];
        if (!slot) slot = std::make_shared<Slot>();
        ++slot->users;
        return slot;
    }
    // A slot stays while a request uses it; the blocks themselves live as long as their answers.
    void leave(Slot& slot) {
        std::lock_guard lk(mu_);
        --slot.users;
        // Sweeps the whole map, because a slot whose answer is still being sent outlives its last
        // user and is left for a later request to remove.
        for (auto it = slots_.begin(); it != slots_.end();) {
            // The user count must be tested first: only with no users left can nobody be writing
            // `block`, which is read here without the turn.
            if (it->second->users == 0 && it->second->block.expired()) it = slots_.erase(it);
            else ++it;
        }
    }

    // Held for work on the map only, not across a co_await.
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<Slot>> slots_;
};

namespace {

boost::asio::awaitable<Read> read_resource(std::shared_ptr<HeldBlocks> held, std::string key,
                                           std::function<boost::asio::awaitable<std::expected<ResolvedResource, ResourceError>>()> load) {
    // A caller that passes no shared blocks gets its own, and its load is then shared with nobody.
    // This frame keeps them alive until get() has finished.
    if (!held) held = std::make_shared<HeldBlocks>();
    auto op = held->get(std::move(key), std::move(load));
    co_return co_await std::move(op);
}

}  // namespace

boost::asio::awaitable<Response> get_clipboard_blob(DaemonApiState state, std::string blob_id, std::shared_ptr<HeldBlocks> held) {
    auto facade = facade_of(state);
    if (!facade) co_return facade_unavailable();
    // The prefix keeps the two kinds apart in the one map: "blob/a1" and "thumbnail/a1" are
    // different keys.
    auto op = read_resource(std::move(held), "blob/" + blob_id, [facade, blob_id] { return facade->blob(blob_id); });
    auto resource = co_await std::move(op);
    if (resource) co_return bytes_answer(std::move(*resource));
    if (resource.error().kind == ResourceError::Kind::NotFound) co_return tdlib::http::text_response(404, "blob not found");
    TD_ERROR(kTarget, "Failed to resolve blob resource", {"error", resource.error().to_string()}, {"blob_id", blob_id});
    co_return internal_error();
}

boost::asio::awaitable<Response> get_clipboard_thumbnail(DaemonApiState state, std::string rep_id, std::shared_ptr<HeldBlocks> held) {
    auto facade = facade_of(state);
    if (!facade) co_return facade_unavailable();
    auto op = read_resource(std::move(held), "thumbnail/" + rep_id, [facade, rep_id] { return facade->thumbnail(rep_id); });
    auto resource = co_await std::move(op);
    if (resource) co_return bytes_answer(std::move(*resource));
    if (resource.error().kind == ResourceError::Kind::NotFound) {
        co_return tdlib::http::text_response(404, "thumbnail not found");
    }
    TD_ERROR(kTarget, "Failed to resolve thumbnail resource", {"error", resource.error().to_string()},
             {"rep_id", rep_id});
    co_return internal_error();
}

tdlib::http::Router router(DaemonApiState state) {
    tdlib::http::Router r;
    // One set for the router's lifetime, captured by both handlers; a set made per request would
    // share nothing.
    auto held = std::make_shared<HeldBlocks>();
    r.route("GET", "/clipboard/blobs/:blob_id",
            [state, held](Request& req) { return get_clipboard_blob(state, std::string(req.param("blob_id").value_or("")), held); })
        .route("GET", "/clipboard/thumbnails/:rep_id", [state, held](Request& req) {
            return get_clipboard_thumbnail(state, std::string(req.param("rep_id").value_or("")), held);
        });
    return r;
}

}  // namespace td_webserver::api::blob
