// The command layer: the contract of the page's 24 commands and the table of
// their bodies.
//
// The contract (name and where each command runs) is fixed here. A module
// adds the body of one of its commands to a CommandTable, naming the
// parameters in the order the command reads them:
//
//   table.add("set_mouse_passthrough",
//             [](bool enabled, MouseInteraction& state) { return set_mouse_passthrough(enabled, state); },
//             arg<bool>("enabled"), injected_state<MouseInteraction>());
//
// Parameters: arg<T>("key") reads the JSON argument `key` with ArgReader<T>
// (lib/args.h); injected_app() passes platform::App&; injected_window()
// passes the CallingWindow; injected_state<S>() passes the registered S (as
// S& or std::shared_ptr<S>). The first parameter that cannot be read answers
// the call with its error text and the body does not run.
//
// A body answers in one of two ways:
//  - by its return value: Status (null on success), Result<T> (T is
//    OrderedJson, Json, platform::Bytes or anything convertible to
//    OrderedJson) or platform::Answer;
//  - through a Reply taken as its first parameter, for work that finishes
//    later (e.g. on app.tasks().spawn_blocking): the body returns void and
//    answers once through the Reply; a Reply dropped unanswered answers
//    "command {name} ended without an answer".
// Main-thread commands run inside the dispatcher; task commands run on
// app.tasks().spawn(). An exception escaping a body answers
// "command {name} failed: {what}" and never ends the program.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "lib/args.h"
#include "platform/app.h"
#include "platform/command.h"
#include "platform/json.h"
#include "platform/result.h"

namespace cvn::lib {

enum class RunsOn { MainThread, Task };

struct CommandContract {
    std::string_view name;
    RunsOn runs_on;
};

inline constexpr std::size_t COMMAND_COUNT = 24;

// The 24 commands in contract order.
std::span<const CommandContract, COMMAND_COUNT> command_contract();
// Exact byte match (no case folding, trimming or aliases); null when unknown.
const CommandContract* find_command(std::string_view name);

// ---- Parameters ----
template <class T>
struct ArgParam {
    std::string_view key;
};
struct AppParam {};
struct WindowParam {};
template <class S>
struct StateParam {};

template <class T>
ArgParam<T> arg(std::string_view key) { return {key}; }
inline AppParam injected_app() { return {}; }
inline WindowParam injected_window() { return {}; }
template <class S>
StateParam<S> injected_state() { return {}; }

// The window whose page sent the call. Its operations run on the main thread:
// with() runs there at once when called on it, and through App::run_on_main
// from a task.
class CallingWindow {
public:
    CallingWindow(platform::App& app, std::string label, std::thread::id main_thread)
        : app_(&app), label_(std::move(label)), main_thread_(main_thread) {}

    const std::string& label() const { return label_; }

    // fn(Window&) returns Status or Result<T>; an error when the window is
    // gone or the event loop has ended.
    template <class F>
    auto with(F&& fn) const -> std::invoke_result_t<F&, platform::Window&> {
        using R = std::invoke_result_t<F&, platform::Window&>;
        std::optional<R> out;
        auto run = [&] {
            try {
                if (platform::Window* window = app_->window(label_)) out.emplace(fn(*window));
            } catch (const std::exception& e) {
                out.emplace(fail(std::string("window operation failed: ") + e.what()));
            } catch (...) {
                out.emplace(fail("window operation failed"));
            }
        };
        if (std::this_thread::get_id() == main_thread_) run();
        else if (!app_->run_on_main(run)) return R(fail("the application is shutting down"));
        if (!out) return R(fail("window `" + label_ + "` no longer exists"));
        return std::move(*out);
    }

    // Whether the window still exists.
    bool exists() const {
        return with([](platform::Window&) { return Status{}; }).ok();
    }

private:
    platform::App* app_;
    std::string label_;
    std::thread::id main_thread_;
};

// Registered shared state as a body sees it: converts to S& and to
// std::shared_ptr<S>.
template <class S>
class StateRef {
public:
    explicit StateRef(std::shared_ptr<S> state) : state_(std::move(state)) {}
    operator S&() const { return *state_; }
    operator std::shared_ptr<S>() const { return state_; }

private:
    std::shared_ptr<S> state_;
};

// ---- Answers ----
inline platform::Answer to_answer(platform::Answer answer) { return answer; }
inline platform::Answer to_answer(const Status& status) {
    return status ? platform::Answer::null() : platform::Answer::error(status.error());
}
template <class T>
platform::Answer to_answer(Result<T> result) {
    if (!result) return platform::Answer::error(result.error());
    if constexpr (std::is_same_v<T, platform::Bytes>) return platform::Answer::bytes(std::move(result).value());
    else if constexpr (std::is_same_v<T, OrderedJson>) return platform::Answer::value(std::move(result).value());
    else return platform::Answer::value(OrderedJson(std::move(result).value()));
}

// The one answer of a call, for bodies that finish later. Copies share the
// call; the first answer wins.
class Reply {
public:
    Reply(std::shared_ptr<platform::Responder> responder, std::string command)
        : state_(std::make_shared<State>(std::move(responder), std::move(command))) {}

    bool answer(platform::Answer answer) const {
        return state_->responder && state_->responder->respond(std::move(answer));
    }
    template <class R>
    bool finish(R&& result) const {
        return answer(to_answer(std::forward<R>(result)));
    }
    bool answered() const { return !state_->responder || state_->responder->answered(); }
    const std::string& command() const { return state_->command; }

private:
    struct State {
        State(std::shared_ptr<platform::Responder> r, std::string c) : responder(std::move(r)), command(std::move(c)) {}
        State(const State&) = delete;
        State& operator=(const State&) = delete;
        ~State() {
            if (responder && !responder->answered())
                responder->respond(platform::Answer::error("command " + command + " ended without an answer"));
        }
        std::shared_ptr<platform::Responder> responder;
        std::string command;
    };
    std::shared_ptr<State> state_;
};

// ---- Parameter resolution ----
struct CallScope {
    platform::App& app;
    const platform::CommandCall& call;
    std::string_view command;
    std::thread::id main_thread;
    ArgContext args;
};

template <class P>
struct ParamTraits;

template <class T>
struct ParamTraits<ArgParam<T>> {
    using Value = T;
    static Result<T> resolve(const ArgParam<T>& p, CallScope& scope) {
        return read_arg<T>(scope.args, scope.command, p.key);
    }
    static T& pass(T& value) { return value; }
};

template <>
struct ParamTraits<AppParam> {
    using Value = platform::App*;
    static Result<platform::App*> resolve(const AppParam&, CallScope& scope) { return &scope.app; }
    static platform::App& pass(platform::App* app) { return *app; }
};

template <>
struct ParamTraits<WindowParam> {
    using Value = CallingWindow;
    static Result<CallingWindow> resolve(const WindowParam&, CallScope& scope) {
        CallingWindow window(scope.app, scope.call.window_label, scope.main_thread);
        if (!window.exists())
            return fail(arg_error(scope.command, "window",
                                  "the calling window `" + scope.call.window_label + "` does not exist"));
        return window;
    }
    static CallingWindow& pass(CallingWindow& window) { return window; }
};

template <class S>
struct ParamTraits<StateParam<S>> {
    using Value = StateRef<S>;
    static Result<StateRef<S>> resolve(const StateParam<S>&, CallScope& scope) {
        auto state = scope.app.states().template try_get<S>();
        if (!state) return fail(arg_error(scope.command, "state", "the state object is not registered"));
        return StateRef<S>(std::move(state));
    }
    static StateRef<S>& pass(StateRef<S>& state) { return state; }
};

namespace detail {

template <std::size_t I, class Params, class Values>
std::optional<std::string> resolve_from(const Params& params, Values& values, CallScope& scope) {
    if constexpr (I == std::tuple_size_v<Params>) {
        return std::nullopt;
    } else {
        using P = std::tuple_element_t<I, Params>;
        auto resolved = ParamTraits<P>::resolve(std::get<I>(params), scope);
        if (!resolved) return resolved.error();
        std::get<I>(values).emplace(std::move(resolved).value());
        return resolve_from<I + 1>(params, values, scope);
    }
}

template <class Body, class... P, std::size_t... I>
void invoke_body(Body& body, const Reply& reply, std::tuple<std::optional<typename ParamTraits<P>::Value>...>& values,
                 std::index_sequence<I...>) {
    if constexpr (std::is_invocable_v<Body&, const Reply&,
                                      decltype(ParamTraits<P>::pass(*std::get<I>(values)))...>) {
        body(reply, ParamTraits<P>::pass(*std::get<I>(values))...);
    } else {
        reply.finish(body(ParamTraits<P>::pass(*std::get<I>(values))...));
    }
}

}  // namespace detail

// Runs one call of one command: reads the parameters, runs the body, answers.
using CommandRunner = std::function<void(platform::App&, const platform::CommandCall&, std::thread::id main_thread)>;

class CommandTable {
public:
    // Adds the body of a contract command. Fails for a name outside the
    // contract or one that already has a body.
    template <class Body, class... P>
    Status add(std::string_view name, Body body, P... params) {
        const CommandContract* contract = find_command(name);
        if (!contract) return fail("no command " + std::string(name) + " in the contract");
        auto& slot = runners_[static_cast<std::size_t>(contract - command_contract().data())];
        if (slot) return fail("command " + std::string(name) + " already has a body");
        slot = std::make_shared<const CommandRunner>(
            [command = contract->name, body = std::move(body), params = std::tuple<P...>(params...)](
                platform::App& app, const platform::CommandCall& call, std::thread::id main_thread) mutable {
                Reply reply(call.responder, std::string(command));
                try {
                    CallScope scope{app, call, command, main_thread, ArgContext(call)};
                    std::tuple<std::optional<typename ParamTraits<P>::Value>...> values;
                    if (auto error = detail::resolve_from<0>(params, values, scope)) {
                        reply.answer(platform::Answer::error(*error));
                        return;
                    }
                    detail::invoke_body<Body, P...>(body, reply, values, std::index_sequence_for<P...>{});
                } catch (const std::exception& e) {
                    reply.answer(platform::Answer::error("command " + std::string(command) + " failed: " + e.what()));
                } catch (...) {
                    reply.answer(platform::Answer::error("command " + std::string(command) + " failed"));
                }
            });
        return {};
    }

    // The runner of a contract command; null when it has no body.
    std::shared_ptr<const CommandRunner> runner(const CommandContract& contract) const;
    bool has_body(std::string_view name) const;

private:
    std::array<std::shared_ptr<const CommandRunner>, COMMAND_COUNT> runners_{};
};

// One command call, on the main thread: false when the name is not a
// contract command or has no body (the framework then answers
// "Command {name} not found"); otherwise the call is answered exactly once,
// now (main-thread command) or when its task ends.
bool dispatch(const CommandTable& table, platform::App& app, platform::CommandCall call);

}  // namespace cvn::lib
