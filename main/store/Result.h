#pragma once

#include <QString>
#include <utility>
#include <variant>

// The outcome of an asynchronous operation: a value, or the one sentence to show the user.
template <typename T>
class Result final {
public:
    static Result success(T value) { return Result(std::in_place_index<0>, std::move(value)); }
    static Result failure(QString message) { return Result(std::in_place_index<1>, std::move(message)); }

    bool ok() const { return m_value.index() == 0; }
    const T &value() const { return std::get<0>(m_value); }
    T &value() { return std::get<0>(m_value); }
    const QString &error() const { return std::get<1>(m_value); }

private:
    template <std::size_t I, typename V>
    Result(std::in_place_index_t<I> tag, V &&v) : m_value(tag, std::forward<V>(v)) {}
    std::variant<T, QString> m_value;
};

struct Done {
    friend bool operator==(Done, Done) { return true; }
};
