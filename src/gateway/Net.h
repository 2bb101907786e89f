// What every asynchronous piece of the gateway shares: Asio's names and a deadline that closes
// whatever it guards.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <memory>

using tcp = asio::ip::tcp;
template <typename T> using Task = asio::awaitable<T>;

// The completion token of every awaited operation: the error lands in ec instead of a throw.
inline auto Into(asio::error_code& ec)
{
    return asio::redirect_error(asio::use_awaitable, ec);
}

// Runs onExpiry once the time has passed, unless the object has gone first. onExpiry typically
// closes a socket, which ends the operation awaited on it.
class Deadline
{
public:
    Deadline(const asio::any_io_executor& executor, std::chrono::milliseconds after,
             std::function<void()> onExpiry)
        : timer_(executor, after), state_(std::make_shared<State>())
    {
        state_->onExpiry = std::move(onExpiry);
        timer_.async_wait([state = state_](const asio::error_code& ec) {
            if (ec || !state->armed)
                return;
            state->expired = true;
            state->onExpiry();
        });
    }
    ~Deadline() { state_->armed = false; }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    bool expired() const { return state_->expired; }

private:
    struct State
    {
        bool armed = true;
        bool expired = false;
        std::function<void()> onExpiry;
    };
    asio::steady_timer timer_;
    std::shared_ptr<State> state_;
};
