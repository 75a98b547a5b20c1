// SPDX-License-Identifier: Apache-2.0
// Errors as values for the whole host toolkit: every operation that can fail
// returns a Result<T> holding either its value or an Error, which says what
// went wrong as a code (for the caller to decide on) and a one-line message
// (for the user to act on). Status is a Result without a value.
#ifndef VELTO_HOST_RESULT_H
#define VELTO_HOST_RESULT_H

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace velto {

enum class Errc {
    kInvalidArgument,  // the caller or the user asked for something impossible
    kInput,            // an input file or value that cannot be used
    kNotFound,         // a file, symbol, task or plug-in that is not there
    kPlugin,           // the plug-in cannot be loaded or does not answer
    kConnect,          // a TCP connection could not be made
    kClosed,           // the peer closed the connection, or it is unusable
    kTimeout,          // no answer within the bound
    kMalformed,        // an answer that does not follow the protocol
    kTargetError,      // the GDB server answered "E NN"
    kUnsupported,      // the GDB server does not offer what was asked
    kExited,           // the target process has exited
    kIo,               // a system call failed
};

struct Error {
    Errc code = Errc::kIo;
    std::string message;
    int targetCode = -1;  // NN of an "E NN" reply, else -1
};

inline Error MakeError(Errc code, std::string message, int targetCode = -1) {
    return Error{code, std::move(message), targetCode};
}

template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const {
        assert(!ok());
        return std::get<1>(v_);
    }

  private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const {
        assert(!ok());
        return *error_;
    }

  private:
    std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace velto

#endif
