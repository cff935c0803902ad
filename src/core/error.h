// Errors are values: an Error carries the message text shown to the user or
// printed unchanged; Result<T> is either a value or an Error. Nothing in our
// code throws across a function boundary.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace orvo {

struct Error {
    std::string message;
    int code = 0;  // errno-style code where a caller needs one (configuration protocol), else 0

    Error() = default;
    explicit Error(std::string text, int errorCode = 0) : message(std::move(text)), code(errorCode) {}
};

template <typename T>
using Result = std::expected<T, Error>;

// A success-or-error value for functions that return nothing else.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text, int code = 0) {
    return std::unexpected<Error>(Error(std::move(text), code));
}

}  // namespace orvo
