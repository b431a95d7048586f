// The demo server's protocol: parsing a request line, rating a
// transaction, showing a peer's bytes, keeping what is created.
#include "protocol.h"

#include <vector>

namespace {

// How an answer names the transaction of a request line: by the ID that
// follows the operation letter, shortened if it is long.
std::string name_of(std::string_view line)
{
    std::string_view id = line.substr(std::min<size_t>(1, line.size()));
    id = id.substr(0, id.find(' '));
    if (id.empty())
        return "the transaction with an empty ID";
    std::string name = "transaction " + printable(id.substr(0, max_shown));
    return id.size() > max_shown ? name + "..." : name;
}

std::string describe(const Transaction &t)
{
    return "id=" + printable(t.id) + " sender=" + printable(t.sender) +
           " receiver=" + printable(t.receiver) + " amount=" + printable(t.amount) +
           " genuine=" + (t.genuine ? "true" : "false");
}

std::vector<std::string_view> split_words(std::string_view text)
{
    std::vector<std::string_view> words;
    for (;;) {
        size_t blank = text.find(' ');
        words.push_back(text.substr(0, blank));
        if (blank == std::string_view::npos)
            return words;
        text.remove_prefix(blank + 1);
    }
}

// Reads the five words after the operation letter into `t`. Gives an empty
// text, or what is wrong with them.
std::string parse_transaction(std::string_view text, Transaction &t)
{
    std::vector<std::string_view> words = split_words(text);
    if (words.size() != 5)
        return "expected 5 words after the operation letter, got " + std::to_string(words.size()) +
               ": " + excerpt(text);
    if (words[4] != "true" && words[4] != "false")
        return "genuine flag is " + excerpt(words[4]) + ", not true or false";
    t = {std::string(words[0]), std::string(words[1]), std::string(words[2]), std::string(words[3]),
         words[4] == "true"};
    return "";
}

// Digits with at most one decimal point between digits, not all zeros.
bool is_positive_number(std::string_view amount)
{
    constexpr size_t none = std::string_view::npos;
    size_t point = amount.find('.');
    std::string_view whole = amount.substr(0, point);
    std::string_view fraction = point == none ? "" : amount.substr(point + 1);
    bool digits =
        !whole.empty() && whole.find_first_not_of("0123456789") == none &&
        (point == none || (!fraction.empty() && fraction.find_first_not_of("0123456789") == none));
    return digits && amount.find_first_not_of("0.") != none;
}

// The rating: the first rule that applies, naming the transaction.
std::string rating_for(const Transaction &t, const Memory &memory)
{
    std::string name = name_of("N" + t.id);
    if (!t.genuine)
        return "fake: " + name + " is declared fake";
    if (!is_positive_number(t.amount))
        return "suspicious: " + name + " has an amount that is not a positive number";
    if (t.sender == t.receiver)
        return "suspicious: " + name + " has the same sender and receiver";
    if (memory.created.count(t.id))
        return "trusted: " + name + " was created earlier";
    return "unverified: " + name + " was not created earlier";
}

size_t size_of(const Transaction &t)
{
    return t.id.size() + t.sender.size() + t.receiver.size() + t.amount.size();
}

// Keeps a created transaction, within the bounds on what is kept. Gives an
// empty text, or why it was refused.
std::string keep(const Transaction &t, Memory &memory)
{
    auto earlier = memory.created.find(t.id);
    bool added = earlier == memory.created.end();
    size_t freed = added ? 0 : size_of(*earlier);
    if (added && memory.created.size() >= max_kept)
        return "refused: " + std::to_string(max_kept) +
               " transactions in memory, the most it keeps";
    if (memory.bytes - freed + size_of(t) > max_kept_bytes)
        return "refused: the transactions in memory would pass " + std::to_string(max_kept_bytes) +
               " bytes, the most it keeps";
    // Copied before anything changes, so that memory running out leaves
    // what is kept as it was.
    Transaction kept = t;
    if (added) {
        memory.created.insert(std::move(kept));
    } else {
        auto node = memory.created.extract(earlier);
        node.value() = std::move(kept);
        memory.created.insert(std::move(node));
    }
    memory.bytes += size_of(t) - freed;
    return "";
}

Outcome invalid_rating(std::string_view line, const std::string &problem)
{
    return {"rate: invalid: " + problem, "invalid: " + name_of(line) + ": " + problem};
}

} // namespace

Outcome handle_request(std::string_view line, std::string_view problem, Memory &memory)
{
    // A rating is known by its first byte, so even a request dropped unread
    // gets an answer, and its client is not left waiting.
    bool rating = !line.empty() && line[0] == 'N';
    if (!problem.empty() && rating)
        return invalid_rating(line, std::string(problem));
    if (!problem.empty())
        return {"ignored: " + std::string(problem), {}};
    if (line.empty())
        return {"ignored: empty line", {}};
    if (line[0] != 'M' && !rating)
        return {"ignored: unknown operation " + excerpt(line.substr(0, 1)) + " in " + excerpt(line),
                {}};
    Transaction t;
    std::string wrong = parse_transaction(line.substr(1), t);
    if (!wrong.empty() && rating)
        return invalid_rating(line, wrong);
    if (!wrong.empty())
        return {"create: invalid: " + wrong, {}};
    if (rating)
        return {"rate: " + describe(t), rating_for(t, memory)};
    std::string refused = keep(t, memory);
    if (!refused.empty())
        return {"create: " + refused + ": " + describe(t), {}};
    return {"create: " + describe(t) + " (" + std::to_string(memory.created.size()) + " in memory)",
            {}};
}

std::string printable(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    for (unsigned char byte : bytes) {
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            text += static_cast<char>(byte);
        } else {
            text += "\\x";
            text += "0123456789abcdef"[byte >> 4];
            text += "0123456789abcdef"[byte & 0xf];
        }
    }
    return text;
}

std::string excerpt(std::string_view bytes)
{
    if (bytes.size() <= max_shown)
        return '"' + printable(bytes) + '"';
    return '"' + printable(bytes.substr(0, max_shown)) + "...\" (" + std::to_string(bytes.size()) +
           " bytes)";
}
