// Errors as values: Result<T> holds either a T or an Error with a one-line
// message meant for the user.
#ifndef VELTO_HOST_RESULT_H
#define VELTO_HOST_RESULT_H

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace velto {

struct Error {
    std::string message;
};

inline Error MakeError(std::string message) {
    return Error{std::move(message)};
}

template <typename T>
class [[nodiscard]] Result {
  public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(state_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(state_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(state_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const {
        assert(!ok());
        return std::get<1>(state_);
    }

  private:
    std::variant<T, Error> state_;
};

// A result without a value.
struct Ok {};
using Status = Result<Ok>;

}  // namespace velto

#endif
