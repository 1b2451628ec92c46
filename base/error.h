#pragma once

#include <memory>
#include <string>
#include <string_view>

// An Error is empty on success and carries a text on failure. Copies share
// identity, so a sentinel such as the server-closed error can be recognised
// with is(), also through errors that wrap it.
class Error {
public:
    Error() = default;

    explicit Error(std::string text)
        : node_(std::make_shared<const Node>(Node{std::move(text), nullptr})) {}

    // Returns an error whose text is prefix + ": " + cause's text and which
    // is() its cause.
    static Error wrap(std::string_view prefix, const Error& cause) {
        Error e;
        std::string text(prefix);
        text += ": ";
        text += cause.text();
        e.node_ = std::make_shared<const Node>(Node{std::move(text), cause.node_});
        return e;
    }

    explicit operator bool() const { return node_ != nullptr; }

    const std::string& text() const {
        static const std::string empty;
        return node_ ? node_->text : empty;
    }

    // True when this error is target, or wraps it at any depth.
    bool is(const Error& target) const {
        for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
            if (n == target.node_.get()) {
                return true;
            }
        }
        return false;
    }

private:
    struct Node {
        std::string text;
        std::shared_ptr<const Node> cause;
    };

    std::shared_ptr<const Node> node_;
};

// Makes a sentinel error that is never destroyed: a task that still runs while
// the process exits may return or copy one after static destructors have run.
inline const Error& sentinelError(const char* text) {
    return *new const Error(text);
}

// The error of a deadline that has passed.
inline const Error& errDeadlineExceeded = sentinelError("context deadline exceeded");
