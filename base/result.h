#pragma once
// A fallible operation's answer, the same in the engine and the shell: its value, or a Chinese message
// built from a fixed template that travels up unchanged to whoever shows it. An answer dropped unread
// is a failure nobody hears of, so the compiler refuses it. A step whose callers must tell failures
// apart by class (the export's exit codes) carries its own error type in `E`, with the same mechanics.
#include <string>
#include <utility>
#include <variant>

namespace lumivor {

struct Error {
    std::string text;
};

inline Error fail(std::string text) { return Error{std::move(text)}; }

template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(E e) : v_(std::move(e)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    const E& failure() const { return std::get<1>(v_); }
    const std::string& error() const { return failure().text; }

private:
    std::variant<T, E> v_;
};

}  // namespace lumivor
