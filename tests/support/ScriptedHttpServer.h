// A scripted HTTP server on 127.0.0.1 for tests: each accepted connection gets the next queued
// reply, sent byte for byte as written, and every byte the client sends is recorded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// What the server does on one accepted connection.
struct ScriptedReply
{
    std::string bytes;                  // raw reply bytes
    std::chrono::milliseconds delay{0}; // wait before replying
    bool closeAfter = true;             // false: keep the connection open until the server stops
    bool waitForRequest = true;         // false: reply at once, without waiting for the request
    std::size_t trickleBytes = 0;       // > 0: send in pieces of this many bytes ...
    std::chrono::milliseconds trickleDelay{0}; // ... with this pause between them
    bool reset = false;                        // end with a TCP reset instead of an orderly close
};

class ScriptedHttpServer
{
public:
    // Binds address:port (0: an ephemeral port) with SO_REUSEADDR and starts serving. Another
    // address than 127.0.0.1 is for tests that made it local (a network namespace's own).
    explicit ScriptedHttpServer(std::uint16_t port = 0, std::string address = "127.0.0.1");
    ~ScriptedHttpServer(); // Stop()

    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://<address>:<port>" followed by path.
    std::string Url(std::string_view path = "/") const;

    // One reply per accepted connection, in order; a connection with none queued is closed at
    // once.
    void Enqueue(ScriptedReply reply);
    void Enqueue(std::string bytes) { Enqueue(ScriptedReply{std::move(bytes)}); }

    // The exact bytes received on each connection, in the order the connections were accepted.
    // A reply is sent only after the request head has been recorded; bytes the client sends
    // later are added while the connection stays open. After Stop() the record is complete.
    std::vector<std::string> Requests() const;
    std::size_t ConnectionCount() const;
    // The reply bytes the client took on each connection that got a reply (complete after
    // Stop()): the kernel stops taking them once the client has closed.
    std::vector<std::size_t> BytesSent() const;
    // The most connections that had sent their request head and were waiting for the reply at
    // one time (replies with waitForRequest only). The client still waits for each of them, so
    // this never exceeds how many requests the client had open at once.
    std::size_t MaxAwaitingReply() const;

    // Stops accepting (connections still waiting in the backlog are accepted, counted and
    // closed), ends stalled connections and joins every thread. Idempotent.
    void Stop();

private:
    void AcceptLoop();
    void Serve(int fd, std::size_t index, std::optional<ScriptedReply> reply);
    void Record(std::size_t index, std::string_view bytes);
    std::size_t AddConnection(std::optional<ScriptedReply>& reply);
    bool WaitStop(std::chrono::milliseconds timeout) const; // true when stopping
    void ReadHead(int fd, std::size_t index);
    void ReadUntilClosedOrStopped(int fd, std::size_t index);

    std::string address_;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    bool stopped_ = false;

    mutable std::mutex mutex_;
    std::deque<ScriptedReply> queue_;
    std::size_t awaitingReply_ = 0;
    std::size_t maxAwaitingReply_ = 0;
    std::vector<std::string> requests_;
    std::vector<std::size_t> bytesSent_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

// A complete reply: status line, Content-Length of body, "Connection: close" (one reply per
// connection), extraHeaders (raw header lines, each ended by CR LF; a missing final CR LF is
// added), the empty line, body.
std::string HttpReply(int status, std::string_view reason, std::string_view body,
                      std::string_view extraHeaders = {});
