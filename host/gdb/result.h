// Errors as values for the GDB remote client: every operation that can fail
// returns a Result<T> holding either its value or an Error that says what went
// wrong in words a user can act on.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace velto::gdb {

enum class Errc {
    kInvalidArgument,  // the caller asked for something impossible
    kConnect,          // the TCP connection could not be made
    kClosed,           // the peer closed the connection, or it is unusable
    kTimeout,          // no answer within the bound
    kMalformed,        // an answer that does not follow the protocol
    kTargetError,      // the stub answered "E NN"
    kUnsupported,      // the stub does not offer what was asked
    kExited,           // the target process has exited
    kIo,               // a socket call failed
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

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { return std::get<1>(v_); }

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
    const Error& error() const { return *error_; }

  private:
    std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace velto::gdb
