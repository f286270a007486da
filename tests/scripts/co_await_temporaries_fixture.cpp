// Input of the co_await temporaries check: the lines ending in "found" must be exactly the ones it
// reports. Compiled by the check alone, never built into a program.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

namespace fixture {

// Sorts co_await expressions by whether they create, besides the awaited object itself, a
// temporary whose destructor does work and which stays alive across the suspension. The types
// supply both kinds of value, and the coroutine declarations take them by value, reference or
// view. forbidden() spells the same mistake in many ways, allowed() holds near neighbours that
// must stay unreported, and handwritten() repeats the contrast with an awaiter outside asio. The
// bodies matter for their expressions, not for what they compute.
struct Event {
    std::string name;
    int id = 0;
};
// Trivially destructible, unlike Event: a pointer and an int leave nothing to destroy, so a Plain
// built inside a co_await is allowed.
struct Plain {
    int* where = nullptr;
    int id = 0;
};
struct Options {
    std::string label;
};
struct Clock {
    // Declaring the destructor makes Clock non-trivial to destroy although it holds no data; the
    // Clock() and Clock{} cases depend on that.
    ~Clock();
    awaitable<void> sleep(std::chrono::milliseconds);
};
template <class T>
struct Key {
    T value;
    // Keeps Key<int> non-trivial to destroy even though its T is an int.
    std::string text;
};

// A hand-written awaiter (no await_transform in the way), for the plain form of the rule.
struct Ready {
    ~Ready();
    bool await_ready() { return true; }
    // Not reached when a Ready is awaited, because await_ready() returns true.
    void await_suspend(std::coroutine_handle<>) {}
    int await_resume() { return 1; }
};
struct Task {
    struct promise_type {
        Task get_return_object() { return {}; }
        // With neither end suspending, the body starts at the call and the frame frees itself, so
        // Task needs no handle.
        std::suspend_never initial_suspend() { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() {}
    };
};

awaitable<int> send(Event e);
awaitable<int> take(std::string s);
awaitable<int> look(const std::string& s);
awaitable<int> view(std::string_view s);
awaitable<int> list(std::vector<int> v);
awaitable<int> options(const Options& o);
awaitable<int> plain(Plain p);
awaitable<int> number(int n);
awaitable<int> nothing();
awaitable<int> call(std::function<int()> f);
awaitable<int> maybe(std::optional<std::string> s);
template <class F>
awaitable<int> run(F f) {
    // f is a by-value parameter, so it lives in this coroutine's frame and not in the caller's
    // expression.
    co_return static_cast<int>(f());
}
template <class T>
awaitable<int> keyed(Key<T> k);
awaitable<int> within(awaitable<int> job, int ms);
// Calling with one argument leaves the Options to the default, which the call site does not spell;
// allowed() expects no report for that.
awaitable<int> with_default(std::string s, Options o = {});
awaitable<std::string> read_name();
std::string make_name();
std::string& name_ref();
const std::string& stored_name(const Event& e);
std::unique_ptr<Clock> clock_of();
std::shared_ptr<Event> shared_event();
Ready ready(std::string s);
Ready ready_number(int n);

struct Sender {
    awaitable<int> send(Event e);
    awaitable<int> send_ref(const Event& e);
    std::vector<std::string> names;
    std::string name;

    awaitable<void> own() {
        // Captures one pointer, whereas the next line copies the whole Sender, strings included,
        // into the closure.
        co_await run([this] { return name.size(); });
        co_await run([self = *this] { return self.name.size(); });  // found
    }
};

awaitable<void> forbidden(Sender& tx, std::string name, std::string_view text, std::unique_ptr<Clock> owned, Event ev) {
    co_await send(Event{name, 1});  // found
    co_await send(Event {name, 1});  // found
    co_await send(Event(name, 1));  // found
    co_await send(Event{.name = name});  // found
    co_await tx.send(Event{"literal", 1});  // found
    co_await tx.send_ref(Event{name, 2});  // found
    co_await send(
        Event{name, 3});  // found
    co_await keyed(Key<int>{7, name});  // found
    co_await take(std::string(name));  // found
    co_await take(std::string{name});  // found
    co_await take(static_cast<std::string>(name));  // found
    co_await take(std::string(text));  // found
    co_await take(std::string{});  // found
    co_await take(std::to_string(1));  // found
    co_await take(fmt::format("{}!", name));  // found
    co_await take("prefix: " + name);  // found
    co_await take(name + "suffix");  // found
    // Binding a literal to const std::string& builds a hidden string; view() takes the same kind
    // of argument without one.
    co_await look("a literal the callee takes as a string");  // found
    co_await take(name.c_str());  // found
    co_await take(make_name());  // found
    co_await take(std::string(name).substr(1));  // found
    co_await number(name.substr(0, 2) == "ab");  // found
    // The inner await yields a string by value, which is then an argument of the outer await.
    co_await take(co_await read_name());  // found
    co_await send({name, 4});  // found
    co_await maybe(name);  // found
    auto count = [&] { return 1; };
    // count is a named lambda, but passing it converts it to a new std::function.
    co_await call(count);  // found
    co_await maybe(std::optional<std::string>());  // found
    co_await options({name});  // found
    co_await list({1, 2, 3});  // found
    co_await list(std::vector<int>(3, 1));  // found
    co_await run([name] { return name.size(); });  // found
    co_await run([=] { return name.size(); });  // found
    co_await run([copy = name + ".tmp"] { return copy.size(); });  // found
    co_await run([p = std::move(owned)] { return p != nullptr; });  // found
    co_await run(std::function<int()>([] { return 1; }));  // found
    co_await clock_of()->sleep(std::chrono::milliseconds(1));  // found
    co_await Clock().sleep(std::chrono::milliseconds(1));  // found
    co_await Clock{}.sleep(std::chrono::milliseconds(1));  // found
    co_await send(*shared_event());  // found
    // The job is an awaitable passed as an argument, not the object being awaited, so it counts.
    co_await within(nothing(), 5);  // found
    co_await (nothing() || number(1));  // found
    co_await tx.send(tx.names.empty() ? Event{} : ev);  // found
    // Only an int reaches number(), yet the string lives until the end of the full expression,
    // past the await.
    co_await number(static_cast<int>(std::string("not awaited").size()));  // found
}

awaitable<void> allowed(Sender& tx, std::string name, Event ev, std::function<int()> job, Plain pl) {
    int n = 1;
    co_await send(std::move(ev));
    co_await send(ev);
    co_await take(name);
    co_await take(std::move(name));
    co_await take(tx.name);
    co_await take(tx.names[0]);
    co_await take(name_ref());
    co_await take(stored_name(ev));
    co_await take(std::forward<std::string&>(name));
    co_await look(name);
    co_await look(stored_name(ev));
    co_await view(name);
    co_await view("a literal as a view");
    co_await number(n + 1);
    co_await number(static_cast<int>(name.size()));
    co_await plain({&n, 2});
    co_await plain(Plain{&n, 3});
    co_await plain(pl);
    co_await run([&] { return name.size(); });
    co_await run([&name] { return name.size(); });
    co_await run([n] { return n; });
    // The closure stores just a pointer to n, so destroying it does nothing.
    co_await run([this_n = &n] { return *this_n; });
    co_await run(std::move(job));
    // The Event and the string are created when the lambda runs, inside its own body, not in this
    // co_await expression.
    co_await run([&] { return Event{name, 5}.id + make_name().size(); });
    co_await nothing();
    co_await with_default(name);
    auto raced = nothing() || number(1);
    // Naming the combined awaitable first ends the statement that made its operands, so only the
    // move is left here.
    co_await std::move(raced);
    auto first = nothing();
    auto second = number(1);
    co_await (std::move(first) || std::move(second));
    co_await ((nothing()));
    co_await maybe(std::nullopt);
    auto named = Event{name, 6};
    co_await send(std::move(named));
    std::string made = make_name();
    co_await take(std::move(made));
    co_await view(std::string_view{"by value"});
    // co_await binds tighter than the comma, so the second call is outside its operand.
    co_await tx.send(ev), take(std::string("not part of the co_await"));
    auto inner = [&]() -> awaitable<int> {
        // The enclosing lambda is a coroutine itself, so its own awaits are judged separately.
        co_await take(std::string("inside a coroutine lambda"));  // found
        co_return co_await take(name);
    };
    co_await inner();
    co_await run([&] {
        auto local = [](std::string s) { return s.size(); };
        return local(std::string("inside a plain lambda's body"));
    });
    if (auto ok = co_await take(name); !ok) co_return;
}

Task handwritten(std::string name) {
    co_await ready(std::string(name));  // found
    // The returned Ready has a destructor too, but it is the awaited object itself, so this stays
    // unreported.
    co_await ready(name);
    co_await ready_number(4);
}

}  // namespace fixture
