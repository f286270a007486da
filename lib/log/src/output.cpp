/*
 * Turns events into text and writes them to a console stream or to one file per UTC day. Both
 * outputs format on the logging thread, sharing the helpers that escape text, merge an event's
 * fields and walk its span chain, and fall back to a line of field names if formatting throws. The
 * console then writes and flushes at once under a lock. The file output instead puts the finished
 * line in a bounded queue, which a single writer thread empties in batches; that thread alone
 * opens, fills and closes files. Destroying the file output lets the writer finish the queue
 * before joining it.
 */
#include "tdlib/log/output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "tdlib/text/utf8.hpp"
#include "tdlib/time/rfc3339.hpp"

namespace tdlib::log {

namespace {

constexpr const char* kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};

void append_escaped(std::string& out, std::string_view s) {
    // Paths and outside text may hold bytes that are not UTF-8; a line must stay valid JSON.
    if (!tdlib::text::is_valid_utf8(s)) {
        const std::string clean = tdlib::text::decode_utf8_lossy(s);
        // The recursion goes one level deep, since the decoded copy passes the check above.
        append_escaped(out, clean);
        return;
    }
    out += '"';
    for (char ch : s) {
        // char may be signed; without the cast, bytes from 0x80 up would be negative and pass for
        // control characters below.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
                else out += ch;
        }
    }
    out += '"';
}

template <class U>
std::string u128_digits(U v) {
    // The loop below would give an empty string for zero.
    if (v == 0) return "0";
    std::string d;
    while (v != 0) {
        d += static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    }
    // Digits were collected lowest first, so 120 was built as "021" and is reversed here.
    return {d.rbegin(), d.rend()};
}

std::string i128_digits(i128 v) {
    if (v >= 0) return u128_digits(static_cast<u128>(v));
    // Negated as unsigned, because the smallest i128 has no positive counterpart and negating it
    // as signed would overflow. For -5 the cast gives 2^128 - 5, and zero minus that wraps round
    // to 5.
    return "-" + u128_digits(static_cast<u128>(0) - static_cast<u128>(v));
}

// Two hex digits per byte, separated by spaces: the bytes 10 and 255 give "[0a ff]", no bytes give
// "[]".
std::string bytes_text(const Bytes& b) {
    std::string out = "[";
    for (std::size_t i = 0; i < b.data.size(); ++i) {
        if (i) out += ' ';
        fmt::format_to(std::back_inserter(out), "{:02x}", b.data[i]);
    }
    out += ']';
    return out;
}

// 64-bit integers are written as bare numbers but 128-bit ones as quoted digits, since many JSON
// readers would lose precision on them.
void append_json_value(std::string& out, const Value& v) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>) append_escaped(out, x);
            else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>)
                fmt::format_to(std::back_inserter(out), "{}", x);
            else if constexpr (std::is_same_v<T, i128>) append_escaped(out, i128_digits(x));
            else if constexpr (std::is_same_v<T, u128>) append_escaped(out, u128_digits(x));
            else if constexpr (std::is_same_v<T, bool>) out += x ? "true" : "false";
            else if constexpr (std::is_same_v<T, double>) {
                // JSON has no notation for NaN or infinity, so these become null.
                if (std::isfinite(x)) fmt::format_to(std::back_inserter(out), "{}", x);
                else out += "null";
            } else if constexpr (std::is_same_v<T, Bytes>) append_escaped(out, bytes_text(x));
            else append_escaped(out, x.text);  // Display, Debug, ErrorValue
        },
        v);
}

// Plain text of a value for the console.
std::string console_text(const Value& v) {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            // Strings are quoted and escaped as in JSON, so a newline inside a value does not
            // split the console line.
            if constexpr (std::is_same_v<T, std::string>) {
                std::string q;
                append_escaped(q, x);
                return q;
            } else if constexpr (std::is_same_v<T, i128>) return i128_digits(x);
            else if constexpr (std::is_same_v<T, u128>) return u128_digits(x);
            else if constexpr (std::is_same_v<T, Bytes>) return bytes_text(x);
            else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, double> || std::is_same_v<T, std::int64_t> ||
                               std::is_same_v<T, std::uint64_t>)
                return fmt::format("{}", x);
            else return x.text;
        },
        v);
}

// The event's fields by name, the message first so a later "message" field replaces it;
// `message_value` holds the message text.
std::map<std::string_view, const Value*> field_map(const Event& ev, Value& message_value) {
    // The map holds pointers into the event and to message_value, so both must outlive it. That is
    // why the caller supplies message_value.
    std::map<std::string_view, const Value*> fields;
    if (ev.message) {
        message_value = std::string(*ev.message);
        fields["message"] = &message_value;
    }
    // A repeated name keeps the last value: a=1 followed by a=3 leaves a=3.
    for (const auto& f : ev.fields) fields[f.name] = &f.value;
    return fields;
}

// Spans of the event's chain that the filter keeps, innermost first.
std::vector<const SpanData*> span_chain(const Event& ev, const Filter& filter) {
    std::vector<const SpanData*> chain;
    // A span the filter refuses is skipped, but the walk goes on, so its ancestors can still
    // appear. The pointers stay valid as long as the event holds its span.
    for (const SpanData* s = ev.span.get(); s; s = s->parent.get())
        if (filter.enabled(s->level, s->target)) chain.push_back(s);
    return chain;
}

// One reusable buffer per thread; a line composed while another is being composed on the same
// thread (an event logged from inside formatting) gets a fresh one.
struct LineBuffer {
    std::string buf;
    bool in_use = false;
};
thread_local LineBuffer tl_line;

}  // namespace

std::string format_rfc3339_ms(std::chrono::system_clock::time_point t) { return tdlib::time::format_rfc3339_millis(t); }

// Adds the process-wide device id; the overload below takes it as a parameter, and null leaves it
// out.
std::string format_json_line(const Event& ev, const Filter& span_filter, std::chrono::system_clock::time_point now) {
    return format_json_line(ev, span_filter, now, log_device_id());
}

std::string format_json_line(const Event& ev, const Filter& span_filter, std::chrono::system_clock::time_point now,
                             const std::string* device_id) {
    std::string local;
    // If this thread is already composing a line further up the stack, its buffer must not be
    // cleared or written to, so this call uses the local string.
    bool use_tl = !tl_line.in_use;
    std::string& out = use_tl ? tl_line.buf : local;
    if (use_tl) tl_line.in_use = true;
    // Gives the buffer back on every way out, exceptions included. Otherwise one failed format
    // would leave the thread on the local string for good.
    struct Release {
        bool active;
        ~Release() {
            if (active) tl_line.in_use = false;
        }
    } release{use_tl};
    // Drops the previous line's text but normally keeps the memory, which is the point of reusing
    // the buffer.
    out.clear();

    Value message_value;
    auto fields = field_map(ev, message_value);

    out += "{\"timestamp\":";
    append_escaped(out, format_rfc3339_ms(now));
    out += ",\"level\":";
    append_escaped(out, kLevelNames[static_cast<int>(ev.level)]);
    out += ",\"target\":";
    append_escaped(out, ev.target);
    out += ",\"message\":";
    // The message has its fixed place after the target, so it is taken out of the map to keep the
    // last loop from writing it again. Without one, an empty string is written.
    if (auto it = fields.find("message"); it != fields.end()) {
        append_json_value(out, *it->second);
        fields.erase(it);
    } else {
        out += "\"\"";
    }

    auto chain = span_chain(ev, span_filter);
    std::map<std::string, Value> span_fields;
    // Runs from the outermost span to the innermost, so the inner value wins: id=1 outside and
    // id=2 inside give id=2. fields() returns a copy, so moving values out of it leaves the span
    // untouched.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        for (auto& f : (*it)->fields()) span_fields[f.name] = std::move(f.value);
    if (!chain.empty()) {
        out += ",\"span\":";
        // Only the innermost kept span is named; the others contribute just their fields.
        append_escaped(out, chain.front()->name);
    }
    // A device_id given by the event or one of its spans takes precedence over the process-wide
    // one.
    if (device_id && !fields.contains("device_id") && !span_fields.contains("device_id")) {
        out += ",\"device_id\":";
        append_escaped(out, *device_id);
    }
    for (const auto& [k, v] : span_fields) {
        out += ',';
        // Where event and span use the same name, the event keeps it: id in both gives "parent_id"
        // for the span's value and "id" for the event's.
        append_escaped(out, fields.contains(k) ? "parent_" + k : k);
        out += ':';
        append_json_value(out, v);
    }
    for (const auto& [k, v] : fields) {
        out += ',';
        append_escaped(out, k);
        out += ':';
        append_json_value(out, *v);
    }
    out += '}';
    // out is a reference, so this copies the text. The copy is made before Release marks the
    // buffer free, and the buffer stays with the thread.
    return out;
}

// Uses field names only and never touches the values, since formatting a value may be what threw.
// A message and fields a and b give "{message, a, b}".
std::string format_failure_line(const Event& ev) {
    std::string names = "{";
    bool first = true;
    if (ev.message) {
        names += "message";
        first = false;
    }
    for (const auto& f : ev.fields) {
        if (!first) names += ", ";
        names += f.name;
        first = false;
    }
    names += '}';
    return fmt::format("Unable to format the following event. Name: {}; Fields: {}", ev.name, names);
}

// ---- console --------------------------------------------------------------------------------

ConsoleOutput::ConsoleOutput(Filter filter, std::FILE* stream) : Output(std::move(filter)), stream_(stream) {}

std::string ConsoleOutput::format(const Event& ev, const Filter& span_filter, std::chrono::system_clock::time_point now) {
    static constexpr const char* colours[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};
    constexpr const char* dim = "\x1b[2m";
    constexpr const char* bold = "\x1b[1m";
    constexpr const char* italic = "\x1b[3m";
    constexpr const char* reset = "\x1b[0m";

    // floor rounds down even before 1970, which keeps the milliseconds within 0 to 999: -1 ms
    // becomes second -1 plus 999 ms.
    auto secs = std::chrono::floor<std::chrono::seconds>(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - secs).count();
    std::time_t tt = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    // Console times are local, while the file output names its files by UTC day.
    localtime_r(&tt, &tm);
    std::string out = fmt::format("{}{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}{} ", dim, tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, reset);
    int lvl = static_cast<int>(ev.level);
    fmt::format_to(std::back_inserter(out), "{}{:>5}{} ", colours[lvl], kLevelNames[lvl], reset);

    auto chain = span_chain(ev, span_filter);
    // Outermost span first, each followed by a colon, with braces only if it has fields:
    // "outer{a=1}:inner: ".
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        out += bold;
        out += (*it)->name;
        auto fs = (*it)->fields();
        if (!fs.empty()) {
            out += '{';
            out += reset;
            for (std::size_t i = 0; i < fs.size(); ++i) {
                if (i) out += ' ';
                out += fs[i].name + "=" + console_text(fs[i].value);
            }
            out += bold;
            out += '}';
        }
        out += reset;
        out += dim;
        out += ':';
        out += reset;
    }
    if (!chain.empty()) out += ' ';
    fmt::format_to(std::back_inserter(out), "{}{}:{} ", dim, ev.target, reset);
    if (ev.file) fmt::format_to(std::back_inserter(out), "{}{}:{}:{} ", dim, ev.file, ev.line, reset);
    Value message_value;
    auto fields = field_map(ev, message_value);
    if (auto it = fields.find("message"); it != fields.end()) {
        // A string message is printed raw, without the quotes and escapes that console_text adds.
        const auto* s = std::get_if<std::string>(it->second);
        out += s ? *s : console_text(*it->second);
        fields.erase(it);
    }
    // Fields in the order the event gave them.
    for (const auto& f : ev.fields) {
        // Comparing addresses leaves out values replaced by a later field of the same name: a=1
        // b=2 a=3 prints "b=2 a=3". The find comes first because operator[] would insert a missing
        // name.
        if (f.name == "message" || fields.find(f.name) == fields.end() || fields[f.name] != &f.value) continue;
        fmt::format_to(std::back_inserter(out), " {}{}{}{}={}{}", italic, f.name, reset, dim, reset, console_text(f.value));
    }
    return out;
}

void ConsoleOutput::on_event(const Event& ev) {
    std::string line;
    try {
        line = format(ev, filter(), std::chrono::system_clock::now());
    } catch (...) {
        line = format_failure_line(ev);
    }
    line += '\n';
    // Static, so shared by all console outputs: two of them on the same stream cannot mix their
    // lines.
    static std::mutex mu;
    std::lock_guard lk(mu);
    std::fwrite(line.data(), 1, line.size(), stream_);
    std::fflush(stream_);
}

// ---- file -----------------------------------------------------------------------------------

struct FileOutput::Writer {
    std::filesystem::path dir;
    std::string prefix;
    std::size_t capacity;
    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable written_cv;
    std::deque<std::pair<std::string, std::chrono::system_clock::time_point>> queue;
    std::uint64_t enqueued = 0;
    // Lines the writer has finished with, including any it dropped or failed to write, so flush
    // does not wait for ever on a broken disk.
    std::uint64_t written = 0;
    // Counts lines refused by a full queue and lines refused by a full file. Loggers and the
    // writer both add to it, hence the atomic.
    std::atomic<std::uint64_t> dropped{0};
    bool stop = false;
    std::thread thread;

    int fd = -1;
    std::string date;
    std::uint64_t max_file_bytes = 0;
    std::uint64_t file_bytes = 0;  // of the open file
    bool full = false;             // the open file reached its maximum

    std::chrono::milliseconds failure_interval{60'000};
    std::function<void(std::string_view)> failure_sink;
    std::optional<std::chrono::steady_clock::time_point> last_failure_report;
    std::uint64_t unreported_failures = 0;

    // Called on the writer thread only. A broken log directory must not turn every log line
    // into a line on standard error.
    void report_failure(const std::string& what) {
        const auto now = std::chrono::steady_clock::now();
        // With an interval of 60 s and failures at 0, 10, 20 and 70 s, the first is reported at
        // once, the next two are only counted, and the one at 70 s adds "(2 more failures since
        // the last report)". The steady clock keeps changes to the system time from affecting
        // this.
        if (last_failure_report && now - *last_failure_report < failure_interval) {
            ++unreported_failures;
            return;
        }
        std::string line = what;
        if (unreported_failures > 0) fmt::format_to(std::back_inserter(line), " ({} more failures since the last report)", unreported_failures);
        line += '\n';
        unreported_failures = 0;
        last_failure_report = now;
        if (failure_sink) failure_sink(line);
        else std::fwrite(line.data(), 1, line.size(), stderr);
    }

    static std::string utc_date(std::chrono::system_clock::time_point t) {
        std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
        std::tm tm{};
        gmtime_r(&tt, &tm);
        return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    }

    void write_line(const std::string& line, std::chrono::system_clock::time_point t) {
        auto d = utc_date(t);
        // The day comes from the event's time, not from when it is written, so a line queued just
        // before midnight still goes into the old day's file. While no file is open, each line
        // tries again to open one.
        if (d != date || fd < 0) {
            if (fd >= 0) ::close(fd);
            date = d;
            auto path = dir / (prefix + "." + d);
            // Logs may carry private data: owner-only from the first byte, never through a link.
            fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) {
                report_failure(fmt::format("log writer: cannot open {}: {}", path.string(), std::strerror(errno)));
                return;
            }
            ::fchmod(fd, 0600);
            struct stat st {};
            // The day's file may already exist, for instance after a restart, so its present size
            // counts towards the maximum.
            file_bytes = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
            full = false;
        }
        // Room is kept for the line that says the file is full.
        constexpr std::uint64_t kNoteRoom = 256;
        // With a maximum of 1000 and 700 bytes in the file, a line of 50 is refused, as 700 + 50 +
        // 256 is over 1000. A maximum below 256 therefore admits no event lines at all.
        if (!full && file_bytes + line.size() + kNoteRoom > max_file_bytes) {
            full = true;
            const auto note = full_line(t) + "\n";
            if (file_bytes + note.size() <= max_file_bytes) write_all(note);
        }
        // Once set, this also drops shorter lines that would still fit, so the note stays the last
        // line until a file is opened for another day.
        if (full) {
            dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        write_all(line);
    }

    // The line that ends a day's file at its maximum.
    std::string full_line(std::chrono::system_clock::time_point t) const {
        // The doubled braces are fmt's escape for single ones. The text is put together by hand,
        // which works because neither inserted value needs JSON escaping.
        return fmt::format(R"({{"timestamp":"{}","level":"WARN","target":"tdlib::log","message":"log file reached {} bytes: the rest of the day's lines are dropped"}})",
                           format_rfc3339_ms(t), max_file_bytes);
    }

    void write_all(const std::string& line) {
        std::size_t off = 0;
        while (off < line.size()) {
            // write may take only part of the data, so the loop goes on from off. EINTR means
            // nothing was written and the call is repeated; any other error gives up on the line.
            auto n = ::write(fd, line.data() + off, line.size() - off);
            if (n < 0) {
                if (errno == EINTR) continue;
                report_failure(fmt::format("log writer: write failed: {}", std::strerror(errno)));
                return;
            }
            off += static_cast<std::size_t>(n);
            file_bytes += static_cast<std::uint64_t>(n);
        }
    }

    void run() {
        std::unique_lock lk(mu);
        for (;;) {
            cv.wait(lk, [&] { return stop || !queue.empty(); });
            // Stops only once the queue is empty, so lines queued before the destructor ran are
            // still written.
            if (queue.empty() && stop) break;
            // The whole queue is taken in one step and written with the lock released, so slow
            // disk writes do not hold up logging threads. Lines in the batch no longer count
            // towards capacity.
            auto batch = std::move(queue);
            // A moved-from deque has no guaranteed content, so it is emptied explicitly.
            queue.clear();
            lk.unlock();
            for (const auto& [line, t] : batch) write_line(line, t);
            lk.lock();
            written += batch.size();
            written_cv.notify_all();
        }
        if (fd >= 0) ::close(fd);
    }
};

FileOutput::FileOutput(Filter filter, Options opts) : Output(std::move(filter)), writer_(std::make_shared<Writer>()) {
    writer_->dir = std::move(opts.dir);
    writer_->prefix = std::move(opts.prefix);
    writer_->capacity = opts.queue_lines;
    writer_->max_file_bytes = opts.max_file_bytes;
    writer_->failure_interval = opts.failure_report_interval;
    writer_->failure_sink = std::move(opts.failure_sink);
    // An empty clock means the system clock.
    clock_ = opts.clock ? std::move(opts.clock) : WallClock([] { return std::chrono::system_clock::now(); });
    // Started last, since the writer reads the settings above without the lock. The raw pointer
    // stays valid because the destructor joins the thread.
    writer_->thread = std::thread([w = writer_.get()] { w->run(); });
}

FileOutput::~FileOutput() {
    {
        std::lock_guard lk(writer_->mu);
        // Set under the lock so that it cannot fall between the writer's check of stop and its
        // going to sleep, where the wake-up would be lost.
        writer_->stop = true;
    }
    writer_->cv.notify_all();
    if (writer_->thread.joinable()) writer_->thread.join();
}

void FileOutput::on_event(const Event& ev) {
    // One reading serves as the line's timestamp and chooses its file, so the two cannot disagree
    // about the day.
    auto now = clock_();
    std::string line;
    try {
        line = format_json_line(ev, filter(), now);
    } catch (...) {
        line = format_failure_line(ev);
    }
    line += '\n';
    {
        std::lock_guard lk(writer_->mu);
        // A full queue drops the new line instead of blocking the caller. With capacity 2 and two
        // lines waiting, the third is lost; enqueued does not count it, so flush does not wait for
        // it.
        if (writer_->queue.size() >= writer_->capacity) {
            writer_->dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        writer_->queue.emplace_back(std::move(line), now);
        ++writer_->enqueued;
    }
    writer_->cv.notify_one();
}

void FileOutput::flush() {
    std::unique_lock lk(writer_->mu);
    // Only lines queued up to now are awaited. With enqueued at 10 and written at 7, the call
    // returns once written reaches 10, even if others keep logging.
    auto target = writer_->enqueued;
    writer_->written_cv.wait(lk, [&] { return writer_->written >= target; });
}

// Returns false if the lines were not all handled within the timeout.
bool FileOutput::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lk(writer_->mu);
    auto target = writer_->enqueued;
    return writer_->written_cv.wait_for(lk, timeout, [&] { return writer_->written >= target; });
}

std::uint64_t FileOutput::dropped() const noexcept { return writer_->dropped.load(); }

}  // namespace tdlib::log
