// The demo server's protocol, as pure rules: what a request line says, how
// a rating is decided, how bytes from a peer are shown, and what the server
// keeps of created transactions. No descriptor, no clock.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

constexpr size_t max_line = 65536;          // bytes before the line feed
constexpr size_t max_kept = 10000;          // transactions kept in memory
constexpr size_t max_kept_bytes = 16 << 20; // and their bytes
constexpr size_t max_shown = 40;            // bytes of a peer's text shown in an answer

struct Transaction {
    std::string id;
    std::string sender;
    std::string receiver;
    std::string amount;
    bool genuine = false;
};

// Orders transactions by their IDs, which it also looks up by themselves.
struct ById {
    using is_transparent = void;
    bool operator()(const Transaction &a, const Transaction &b) const { return a.id < b.id; }
    bool operator()(const Transaction &a, std::string_view b) const { return a.id < b; }
    bool operator()(std::string_view a, const Transaction &b) const { return a < b.id; }
};

// What the server keeps: the created transactions, each ID once, and their
// bytes.
struct Memory {
    std::set<Transaction, ById> created;
    size_t bytes = 0;
};

// What to do about one request: a line for the log and, for a rating, the
// answer to deliver (without its line feed).
struct Outcome {
    std::string logged;
    std::optional<std::string> answer;
};

// Handles a request whose reading has ended: `line` is what came before
// its line feed, and `problem`, where it is not empty, says why the reading
// ended without a whole line. A created transaction is kept in `memory`.
Outcome handle_request(std::string_view line, std::string_view problem, Memory &memory);

// The bytes with blanks and printable ASCII as they are and every other
// byte, the backslash too, as \xNN: what a log line shows of a peer's text.
std::string printable(std::string_view bytes);

// A peer's text in double quotes, shown as `printable` does: whole up to
// `max_shown` bytes, else its first `max_shown` bytes, "..." and its size.
std::string excerpt(std::string_view bytes);
