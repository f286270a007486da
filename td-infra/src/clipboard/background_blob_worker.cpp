/*
 * Takes representation ids from a queue, moves the bytes of each from the cache or spool into the
 * blob store, and marks the row BlobReady, adding a thumbnail for images. run holds ids back while
 * the session is locked or a space switch runs; otherwise process_with_retry repeats process_once
 * until it succeeds, the payload proves too large or the attempts run out. The row's state
 * coordinates the work: each state change names the states it may start from, so a row that
 * something else has moved on is left alone. Ids held back are not kept here; a single waiter asks
 * for the staged rows to be queued again.
 */
#include "td_infra/clipboard/background_blob_worker.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "td_infra/security/encrypted_blob_store.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/async/task.hpp"
#include "tdlib/image/image.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"

namespace td_infra::clipboard::background_blob_worker {

namespace {
constexpr const char* kTarget = "td_infra::clipboard::background_blob_worker";
using td_core::clipboard::PayloadState;
using tdlib::error::Error;
using Outcome = td_core::clipboard::ProcessingUpdateOutcome;
using Kind = PayloadState::Kind;
using Result = std::expected<void, Error>;

// Named, not braced lists inside co_await expressions (HACKING.md).
const std::vector<PayloadState> kClaimable{Kind::Staged, Kind::Processing};
// Staged is included because the claim itself can fail, which leaves the row unclaimed when the
// attempts run out. Processing is claimable above for a similar reason: a failed attempt leaves
// the row there, and the next attempt must be able to claim it again.
const std::vector<PayloadState> kFailable{Kind::Processing, Kind::Staged};
const std::vector<PayloadState> kProcessing{Kind::Processing};

using td_infra::security::encrypted_blob_store::BlobTooLarge;
using td_infra::security::encrypted_blob_store::kMaxPlaintextSize;

// Keeps the cause beneath the new message, where too_large can still find it.
Error layered(std::string message, const Error& cause) { return cause.context(std::move(message)); }

// A payload the blob store refuses as too large is refused again on every attempt.
const BlobTooLarge* too_large(const Error& e) {
    // The refusal may lie under added context such as "failed to write blob", so the whole chain
    // is searched. The result points into the error, which must outlive its use.
    for (const Error* at = &e; at != nullptr; at = at->source()) {
        if (const auto* big = at->downcast<BlobTooLarge>()) return big;
    }
    return nullptr;
}

// A representation's bytes made ready for the blob store: converted to PNG when asked (the
// original bytes kept when that fails), with the decoded pixels for the thumbnail, and hashed.
struct Prepared {
    td_core::SharedBytes bytes;
    // Set only when a conversion was asked for and failed; bytes then still holds the original.
    std::optional<Error> conversion_error;
    // Present only after a successful conversion, and described by width and height below.
    std::optional<std::vector<std::uint8_t>> rgba;
    std::optional<std::string> rgba_error;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Starts as an error with an empty message and stays so when the bytes exceed the size limit.
    // Check the size before reading this, or the refusal shows up as a hashing failure without a
    // reason.
    std::expected<td_core::clipboard::ContentHash, Error> hash = std::unexpected(Error::msg(""));
};

// Works only on its arguments, so it can run on a pool thread away from the worker. A failed
// conversion is recorded in the result, not returned as an error, because the original bytes can
// still be stored.
Prepared prepare(td_core::SharedBytes bytes, bool convert_to_png, const td_core::clipboard::ContentHashPort& hasher) {
    Prepared out;
    if (convert_to_png) {
        auto decoded = tdlib::image::decode(*bytes);
        if (!decoded) {
            out.conversion_error = Error::msg(decoded.error().to_string()).context("decode image for PNG conversion");
        } else if (auto encoded = tdlib::image::encode_png(*decoded); !encoded) {
            out.conversion_error = Error::msg(encoded.error().to_string()).context("encode image as PNG");
        } else {
            // The pixels only spare the thumbnail a second decode: without them it is made from the PNG.
            if (auto rgba_image = tdlib::image::to_rgba8(*decoded)) {
                out.width = rgba_image->width;
                out.height = rgba_image->height;
                out.rgba = std::move(rgba_image->pixels);
            } else {
                out.rgba_error = rgba_image.error().to_string();
            }
            // From here on the size check and the hash apply to the PNG, which can be larger than
            // the original. The caller's decision on size has to use this new length too.
            bytes = td_core::share_bytes(std::move(*encoded));
        }
    }
    // Bytes the blob store refuses are not worth hashing.
    if (bytes->size() <= kMaxPlaintextSize) out.hash = hasher.hash_bytes(*bytes);
    out.bytes = std::move(bytes);
    return out;
}
}  // namespace

BackgroundBlobWorker::BackgroundBlobWorker(BlobWorkerServices services, BlobWorkerConfig config)
    : s_(std::move(services)), config_(config) {}

boost::asio::awaitable<void> BackgroundBlobWorker::run(BlobWorkerReceiver receiver) {
    // Ids are handled one at a time: the next is received only after the current one is finished,
    // including its retries, their delays and its thumbnail.
    while (auto id = co_await receiver.recv()) {
        // Sealing needs the space key: while the session is locked, or a space switch replaces
        // the key, the representation stays Staged with its spool file and is taken up again
        // afterwards.
        const bool locked = s_.session_ready && !s_.session_ready();
        // The pass is held through all attempts for this id, so the key check is made once per id
        // and not once per attempt. A missing session_ready counts as unlocked.
        auto pass = locked ? std::nullopt : td_core::SpaceSwitchPause::enter(s_.switch_pause);
        if (!pass) {
            if (locked) {
                TD_DEBUG(kTarget, "Session locked; leaving representation staged until unlock",
                         {"representation_id", id->str()});
            } else {
                TD_DEBUG(kTarget, "Space switch running; leaving representation staged until it ends",
                         {"representation_id", id->str()});
            }
            // exchange returns the old value, so only the first id held back starts a waiter. If
            // five ids arrive while the session is locked, one waiter runs and the other four are
            // just logged.
            if (!waiting_for_unlock_.exchange(true)) {
                auto ex = co_await boost::asio::this_coro::executor;
                (void)tdlib::async::spawn(ex, shared_from_this()->wait_for_unlock_then_requeue());
            }
            // The id leaves the queue here. Its row is still Staged, which is how the later
            // re-queue finds it.
            continue;
        }
        std::expected<void, Error> r;
        {
            auto span = TD_INFO_SPAN(kTarget, "infra.background_blob_worker", {"representation_id", id->str()});
            auto in_span = span.enter();
            r = co_await process_with_retry(*id);
        }
        pass.reset();
        if (!r) TD_ERROR(kTarget, "Failed to process representation", {"error", r.error().to_string()});
    }
}

boost::asio::awaitable<void> BackgroundBlobWorker::wait_for_unlock_then_requeue() {
    // Keeps the worker alive while this detached coroutine sleeps, since the lambda below uses
    // this. It requires the worker to be owned by a shared_ptr; otherwise shared_from_this throws.
    auto self = shared_from_this();
    // Tests both causes that run holds ids back for, whichever one started the wait. An unlock
    // during a space switch is therefore not enough to end it.
    auto ready = [this] {
        return (!s_.session_ready || s_.session_ready()) && !(s_.switch_pause && s_.switch_pause->paused());
    };
    while (!ready()) co_await s_.monotonic->sleep(config_.unlock_poll_interval);
    // Cleared before the re-queue, so an id held back again meanwhile can start a new waiter.
    // Cleared afterwards, such an id would find the flag still set and nobody would wait for it.
    waiting_for_unlock_ = false;
    TD_INFO(kTarget, "Session unlocked; re-queueing staged representations");
    if (s_.requeue_staged) co_await s_.requeue_staged();
}

// Only error returns are retried. A missing row, a state mismatch or absent bytes come back from
// process_once as success, because another attempt right away would not help. When it gives up, it
// marks the row Failed and returns the last error for run to log.
boost::asio::awaitable<Result> BackgroundBlobWorker::process_with_retry(const td_core::RepresentationId& id) {
    std::uint32_t attempt = 1;
    for (;;) {
        auto r = co_await process_once(id);
        if (r) co_return r;
        const auto* refused = too_large(r.error());
        // With max_attempts 3, failures 1 and 2 lead to a delay and failure 3 ends the loop. A
        // value of 0 still gives one attempt, because the test comes after the work. A too large
        // payload ends here on its first failure.
        if (attempt >= config_.max_attempts || refused) {
            const std::string text = fmt::format("worker failed after {} attempts: {}", attempt,
                                                 refused ? refused->to_string() : r.error().message());
            const PayloadState failed = PayloadState::failed(text);
            const std::optional<std::string> error = text;
            // The outcome of this update is only logged. The caller gets the processing error,
            // which is the cause worth reporting.
            auto marked = co_await s_.representations->update_processing_result(id, kFailable, std::nullopt, failed, error);
            if (!marked) {
                TD_ERROR(kTarget, "Failed to mark representation as Failed", {"representation_id", id.str()},
                         {"error", marked.error().to_string()});
            } else if (marked->kind == Outcome::Kind::StateMismatch) {
                TD_WARN(kTarget, "Skipping mark_failed due to state mismatch", {"representation_id", id.str()});
            } else if (marked->kind == Outcome::Kind::NotFound) {
                TD_WARN(kTarget, "Representation missing", {"representation_id", id.str()});
            }
            co_return r;
        }
        TD_WARN(kTarget, "Processing failed; retrying", {"attempt", static_cast<std::uint64_t>(attempt)},
                {"max_attempts", static_cast<std::uint64_t>(config_.max_attempts)}, {"error", r.error().to_string()});
        // base × attempt, computed in single-precision seconds.
        const float seconds = std::chrono::duration<float>(config_.retry_base_delay).count() * static_cast<float>(attempt);
        // With a base delay of 500 ms the waits are 0.5 s, then 1 s, then 1.5 s. The growth is
        // linear, and the queue stands still meanwhile.
        co_await s_.monotonic->sleep(
            std::chrono::duration_cast<tdlib::async::Duration>(std::chrono::duration<float>(seconds)));
        if (attempt < std::numeric_limits<std::uint32_t>::max()) ++attempt;
    }
}

// The order is claim, fetch bytes, prepare, write blob, publish, clean up, thumbnail. An error
// return after the claim leaves the row in Processing, from which the next attempt claims it again
// or process_with_retry marks it Failed.
boost::asio::awaitable<Result> BackgroundBlobWorker::process_once(const td_core::RepresentationId& id) {
    const PayloadState processing = Kind::Processing;
    // Check and change are one repository call: the row becomes Processing only if it is Staged or
    // Processing. A row already BlobReady or Lost gives StateMismatch, so an id queued twice is
    // not processed again after it has finished.
    auto claim = co_await s_.representations->update_processing_result(id, kClaimable, std::nullopt, processing, std::nullopt);
    if (!claim) co_return std::unexpected(std::move(claim.error()));
    if (claim->kind == Outcome::Kind::NotFound) {
        TD_WARN(kTarget, "Representation missing", {"representation_id", id.str()});
        co_return Result{};
    }
    if (claim->kind == Outcome::Kind::StateMismatch) {
        TD_WARN(kTarget, "Skipping processing due to state mismatch", {"representation_id", id.str()});
        co_return Result{};
    }
    // Refused before its bytes are read or hashed.
    if (claim->updated && static_cast<std::uint64_t>(claim->updated->size_bytes()) > kMaxPlaintextSize) {
        // process_with_retry recognises this type and gives up without further attempts. The size
        // is tested again after conversion, which can change it.
        co_return std::unexpected(Error::from(BlobTooLarge{static_cast<std::uint64_t>(claim->updated->size_bytes())}));
    }

    // Shared with the cache (and the capture, while it still runs): never copied here.
    td_core::SharedBytes bytes;
    // Only spool bytes are compared with the captured size below; cached bytes are used as they
    // are.
    bool from_spool = false;
    if (auto cached = co_await s_.cache->get(id)) {
        TD_DEBUG(kTarget, "Worker cache hit", {"representation_id", id.str()});
        bytes = std::move(cached);
    } else {
        auto read = co_await s_.spool->read(id);
        if (!read) co_return std::unexpected(std::move(read.error()));
        // The two levels mean different things: an outer error is a failed read and is retried,
        // while an empty inner value means the spool has nothing for this id.
        if (!*read) {
            TD_WARN(kTarget, "Bytes missing in cache and spool; returning representation to Staged",
                    {"representation_id", id.str()}, {"cache_hit", false});
            // The row goes back to Staged, not to Failed, so it can be claimed again if its id is
            // queued later. Success is returned to keep process_with_retry from spending its
            // attempts on bytes that are not there.
            const std::optional<std::string> reason = "cache/spool miss: bytes not available";
            const PayloadState staged = Kind::Staged;
            auto back = co_await s_.representations->update_processing_result(id, kProcessing, std::nullopt, staged, reason);
            if (!back) {
                TD_WARN(kTarget, "Failed to revert representation to Staged after cache/spool miss",
                        {"representation_id", id.str()}, {"error", back.error().to_string()});
            } else if (back->kind == Outcome::Kind::NotFound) {
                TD_WARN(kTarget, "Representation missing", {"representation_id", id.str()});
            } else if (back->kind == Outcome::Kind::StateMismatch) {
                TD_WARN(kTarget, "Skipping revert to Staged due to state mismatch", {"representation_id", id.str()});
            }
            co_return Result{};
        }
        TD_DEBUG(kTarget, "Worker spool hit", {"representation_id", id.str()});
        bytes = td_core::share_bytes(std::move(**read));
        from_spool = true;
    }

    // Supplies the captured size and the MIME type. If the row has vanished since the claim, both
    // the size check and the conversion are skipped, and publishing then reports NotFound.
    auto row = co_await s_.representations->get_representation_by_id(id);
    if (!row) co_return std::unexpected(std::move(row.error()));

    // A spool file shorter or longer than the captured payload is not the payload.
    if (from_spool && *row && static_cast<std::uint64_t>((*row)->size_bytes()) != bytes->size()) {
        TD_WARN(kTarget, "Spool file size differs from the captured size; marking representation Lost",
                {"representation_id", id.str()}, {"expected_size", (*row)->size_bytes()},
                {"file_size", static_cast<std::uint64_t>(bytes->size())});
        // For example, a row captured with 1000 bytes whose file holds 600 ends here. A failed
        // removal is logged and does not keep the row from being marked Lost.
        if (auto del = co_await s_.spool->remove(id); !del) {
            TD_WARN(kTarget, "Failed to delete truncated spool file", {"representation_id", id.str()},
                    {"error", del.error().to_string()});
        }
        const std::optional<std::string> reason = "spool file truncated";
        const PayloadState lost_state = Kind::Lost;
        // Lost is not a claimable state, so a later id for this row stops at the claim.
        auto lost = co_await s_.representations->update_processing_result(id, kProcessing, std::nullopt, lost_state, reason);
        if (!lost) {
            TD_WARN(kTarget, "Failed to mark representation Lost", {"representation_id", id.str()},
                    {"error", lost.error().to_string()});
        }
        co_return Result{};
    }

    std::optional<std::string> foreign_image;  // an image format stored as PNG instead
    // A JPEG, for instance, is converted, while PNG, WebP and anything that is not an image keep
    // their bytes. Without a MIME type nothing is converted.
    if (*row && (*row)->mime_type()) {
        const auto& mime = *(*row)->mime_type();
        if (mime.starts_with("image/") && mime != "image/png" && mime != "image/webp") foreign_image = mime;
    }
    // Read now, because bytes is moved into the job below.
    const auto original_size = static_cast<std::uint64_t>(bytes->size());
    // Decoding, encoding and hashing up to hundreds of megabytes: on the blocking pool, over bytes
    // the job shares (this task may be aborted while it runs).
    auto prepare_job = [input = std::move(bytes), convert = foreign_image.has_value(), hasher = s_.hasher]() mutable {
        return prepare(std::move(input), convert, *hasher);
    };
    auto prepared_or = co_await tdlib::async::run_blocking(std::move(prepare_job));
    // An error here means the job gave no result at all. Conversion and hashing failures travel
    // inside Prepared and are handled one by one below.
    if (!prepared_or) co_return std::unexpected(Error::msg(prepared_or.error().to_string()));
    Prepared prepared = std::move(*prepared_or);
    bytes = std::move(prepared.bytes);
    const bool converted = foreign_image && !prepared.conversion_error;
    if (converted) {
        TD_DEBUG(kTarget, "Converted image to PNG for blob storage", {"representation_id", id.str()},
                 {"original_mime", *foreign_image}, {"original_size", original_size},
                 {"converted_size", static_cast<std::uint64_t>(bytes->size())});
    } else if (foreign_image) {
        TD_WARN(kTarget, "Failed to convert image to PNG; storing original bytes", {"representation_id", id.str()},
                {"original_mime", *foreign_image}, {"error", prepared.conversion_error->to_string()});
    }
    if (prepared.rgba_error) {
        TD_DEBUG(kTarget, "Decoded pixels not kept for the thumbnail", {"representation_id", id.str()},
                 {"error", *prepared.rgba_error});
    }
    // Refers into prepared, which lives until this coroutine ends, so the pixels reach
    // make_thumbnail without a copy.
    const auto& rgba = prepared.rgba;
    const std::uint32_t width = prepared.width, height = prepared.height;

    // Needed although the captured size passed: an image below the limit can exceed it as PNG. It
    // must stay ahead of the hash check, because prepare leaves the hash unset for such bytes.
    if (bytes->size() > kMaxPlaintextSize) co_return std::unexpected(Error::from(BlobTooLarge{bytes->size()}));
    const auto& hash = prepared.hash;
    if (!hash) co_return std::unexpected(layered("failed to hash representation bytes", hash.error()));
    // BlobWriter looks the hash up first and returns the id of a blob with the same content if
    // there is one, so the id may belong to a blob that existed before.
    auto blob_id = co_await s_.blob_writer->write_if_absent(*hash, bytes);
    if (!blob_id) co_return std::unexpected(layered("failed to write blob", blob_id.error()));

    // Done before publishing, so that once this succeeds the row never shows BlobReady with the
    // old type.
    if (converted) {
        const std::string png = "image/png";
        if (auto m = co_await s_.representations->update_mime_type(id, png); !m) {
            TD_WARN(kTarget, "Failed to update MIME type to image/png after conversion", {"representation_id", id.str()},
                    {"error", m.error().to_string()});
        }
    }

    const std::optional<td_core::BlobId> published_id = *blob_id;
    const PayloadState blob_ready = Kind::BlobReady;
    // Only a row still in Processing is published. If it was removed or changed while the bytes
    // were prepared, the blob stays stored and the row is not touched.
    auto published = co_await s_.representations->update_processing_result(id, kProcessing, published_id, blob_ready,
                                                                            std::nullopt);

    // Cache and spool have not been cleared yet, so the next attempt can still fetch the bytes.
    if (!published) {
        TD_WARN(kTarget, "Failed to update representation state after blob write", {"representation_id", id.str()},
                {"error", published.error().to_string()});
        co_return std::unexpected(std::move(published.error()));
    }
    if (published->kind == Outcome::Kind::NotFound) {
        TD_WARN(kTarget, "Representation missing", {"representation_id", id.str()});
        co_return Result{};
    }
    if (published->kind == Outcome::Kind::StateMismatch) {
        TD_WARN(kTarget, "Skipping update due to state mismatch", {"representation_id", id.str()});
        co_return Result{};
    }

    // The bytes are safe in their blob: no plaintext copy stays in memory or in the spool.
    co_await s_.cache->remove(id);
    // A failure is only logged: the row is already BlobReady, and an error return would make
    // process_with_retry run again for a finished payload.
    if (auto del = co_await s_.spool->remove(id); !del) {
        TD_WARN(kTarget, "Failed to delete spool entry after blob materialization", {"representation_id", id.str()},
                {"error", del.error().to_string()});
    }
    // Comes last and returns nothing, so a failed thumbnail neither undoes BlobReady nor causes a
    // retry.
    co_await make_thumbnail(id, *bytes, rgba, width, height);
    co_return Result{};
}

boost::asio::awaitable<void> BackgroundBlobWorker::make_thumbnail(const td_core::RepresentationId& id,
                                                                  const td_core::Bytes& stored_bytes,
                                                                  const std::optional<std::vector<std::uint8_t>>& rgba,
                                                                  std::uint32_t width, std::uint32_t height) {
    // Gathers the failures of all steps into one result that is logged once below. The lambda
    // captures by reference, so it has to be awaited before this function returns.
    auto step = [&]() -> boost::asio::awaitable<std::expected<void, Error>> {
        // Read afresh because the MIME type may just have become image/png.
        auto row = co_await s_.representations->get_representation_by_id(id);
        if (!row) co_return std::unexpected(std::move(row.error()));
        if (!*row) {
            TD_WARN(kTarget, "Representation missing while generating thumbnail", {"representation_id", id.str()});
            co_return std::expected<void, Error>{};
        }
        const auto& rep = **row;
        // Payloads held inline in the row get no thumbnail here, nor do those that are not images.
        if (rep.inline_data() || !rep.mime_type() || !rep.mime_type()->starts_with("image/")) {
            co_return std::expected<void, Error>{};
        }
        auto existing = co_await s_.thumbnails->get_thumbnail(id);
        if (!existing) co_return std::unexpected(std::move(existing.error()));
        // Makes a repeated run harmless: an existing thumbnail is kept and no second record is
        // inserted.
        if (*existing) co_return std::expected<void, Error>{};
        std::expected<td_core::clipboard::GeneratedThumbnail, Error> thumb = std::unexpected(Error::msg(""));
        // Pixels exist only when prepare converted the image. PNG and WebP payloads, and
        // conversions whose pixels were not kept, are decoded from the stored bytes.
        if (rgba) {
            thumb = co_await s_.thumbnail_generator->generate_from_rgba(*rgba, width, height);
            if (!thumb) co_return std::unexpected(layered("failed to generate thumbnail from pre-decoded RGBA", thumb.error()));
        } else {
            thumb = co_await s_.thumbnail_generator->generate_from_bytes(stored_bytes);
            if (!thumb) co_return std::unexpected(layered("failed to generate thumbnail", thumb.error()));
        }
        auto hash = s_.hasher->hash_bytes(thumb->bytes);
        if (!hash) co_return std::unexpected(layered("failed to hash thumbnail bytes", hash.error()));
        // Taken before the bytes are moved out on the next line; the record below still needs the
        // size.
        const auto thumb_size = static_cast<std::int64_t>(thumb->bytes.size());
        auto shared = td_core::share_bytes(std::move(thumb->bytes));
        // The blob is written before its record, so the record never names a blob that was not
        // stored. Thumbnails with equal bytes can share one blob.
        auto blob_id = co_await s_.blob_writer->write_if_absent(*hash, std::move(shared));
        if (!blob_id) co_return std::unexpected(layered("failed to write thumbnail blob", blob_id.error()));
        td_core::clipboard::RepresentationThumbnail meta{id,
                                                         *blob_id,
                                                         thumb->mime_type,
                                                         thumb->original_width,
                                                         thumb->original_height,
                                                         thumb_size,
                                                         s_.clock->now_ms()};
        if (auto ins = co_await s_.thumbnails->insert_thumbnail(meta); !ins) {
            co_return std::unexpected(layered("failed to insert thumbnail metadata", ins.error()));
        }
        co_return std::expected<void, Error>{};
    };
    if (auto r = co_await step(); !r) {
        TD_ERROR(kTarget, "Failed to generate thumbnail", {"representation_id", id.str()}, {"error", r.error().to_string()});
    }
}

}  // namespace td_infra::clipboard::background_blob_worker
