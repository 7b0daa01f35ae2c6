// A board's state as bytes: every model lists its mutable fields once, in a member template
// `template <class Ar> void state(Ar& ar)`, and the same list serves to save (StateSaver) and
// to restore (StateLoader). Plain values go as their bytes; strings and containers with their
// sizes; a struct of the board's own (an access record) through an `archive(ar, x)` overload.
//
// The bytes only make sense to the very objects that wrote them: models keep pointers to one
// another and the scheduler's events point at their models, so a state goes back into the
// board it came from (Board::restore checks that).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace f401emu {

class StateSaver {
public:
    explicit StateSaver(std::vector<std::uint8_t>& out) : out_(out) {}
    static constexpr bool kSaving = true;

    template <class... T>
    void operator()(const T&... v)
    {
        (put(v), ...);
    }

private:
    void raw(const void* p, std::size_t n)
    {
        const auto* b = static_cast<const std::uint8_t*>(p);
        out_.insert(out_.end(), b, b + n);
    }
    void size(std::size_t n)
    {
        const std::uint64_t v = n;
        raw(&v, sizeof v);
    }
    template <class T>
    void put(const T& v)
    {
        if constexpr (std::is_trivially_copyable_v<T>) {
            raw(&v, sizeof v);
        } else {
            put_object(v);
        }
    }
    void put_object(const std::string& s)
    {
        size(s.size());
        raw(s.data(), s.size());
    }
    template <class T, class A>
    void put_object(const std::vector<T, A>& v)
    {
        size(v.size());
        for (const T& x : v) {
            put(x);
        }
    }
    template <class T, class A>
    void put_object(const std::deque<T, A>& v)
    {
        size(v.size());
        for (const T& x : v) {
            put(x);
        }
    }
    template <class T, std::size_t N>
    void put_object(const std::array<T, N>& v)
    {
        for (const T& x : v) {
            put(x);
        }
    }
    template <class K, class V, class C, class A>
    void put_object(const std::map<K, V, C, A>& m)
    {
        size(m.size());
        for (const auto& [k, v] : m) {
            put(k);
            put(v);
        }
    }
    template <class K, class C, class A>
    void put_object(const std::set<K, C, A>& s)
    {
        size(s.size());
        for (const K& k : s) {
            put(k);
        }
    }
    template <class A, class B>
    void put_object(const std::pair<A, B>& p)
    {
        put(p.first);
        put(p.second);
    }
    template <class... T>
    void put_object(const std::tuple<T...>& t)
    {
        std::apply([this](const auto&... x) { (put(x), ...); }, t);
    }
    template <class T>
    void put_object(const T& v)
    {
        archive(*this, const_cast<T&>(v));  // NOLINT: the saver only reads
    }

    std::vector<std::uint8_t>& out_;
};

class StateLoader {
public:
    StateLoader(const std::uint8_t* p, std::size_t n) : p_(p), end_(p + n) {}
    explicit StateLoader(const std::vector<std::uint8_t>& v) : StateLoader(v.data(), v.size()) {}
    static constexpr bool kSaving = false;

    template <class... T>
    void operator()(T&... v)
    {
        (get(v), ...);
    }
    bool done() const { return p_ == end_; }

private:
    void raw(void* p, std::size_t n)
    {
        if (static_cast<std::size_t>(end_ - p_) < n) {
            throw std::logic_error("board state: the saved bytes end early (saved by another layout)");
        }
        std::memcpy(p, p_, n);
        p_ += n;
    }
    std::size_t size()
    {
        std::uint64_t v = 0;
        raw(&v, sizeof v);
        if (v > static_cast<std::uint64_t>(end_ - p_)) {
            throw std::logic_error("board state: a saved size runs past the end");
        }
        return static_cast<std::size_t>(v);
    }
    template <class T>
    void get(T& v)
    {
        if constexpr (std::is_trivially_copyable_v<T>) {
            raw(&v, sizeof v);
        } else {
            get_object(v);
        }
    }
    void get_object(std::string& s)
    {
        s.resize(size());
        raw(s.data(), s.size());
    }
    template <class T, class A>
    void get_object(std::vector<T, A>& v)
    {
        const std::size_t n = size();
        v.clear();
        v.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            T x{};
            get(x);
            v.push_back(std::move(x));
        }
    }
    template <class T, class A>
    void get_object(std::deque<T, A>& v)
    {
        const std::size_t n = size();
        v.clear();
        for (std::size_t i = 0; i < n; ++i) {
            T x{};
            get(x);
            v.push_back(std::move(x));
        }
    }
    template <class T, std::size_t N>
    void get_object(std::array<T, N>& v)
    {
        for (T& x : v) {
            get(x);
        }
    }
    template <class K, class V, class C, class A>
    void get_object(std::map<K, V, C, A>& m)
    {
        const std::size_t n = size();
        m.clear();
        for (std::size_t i = 0; i < n; ++i) {
            K k{};
            V v{};
            get(k);
            get(v);
            m.emplace(std::move(k), std::move(v));
        }
    }
    template <class K, class C, class A>
    void get_object(std::set<K, C, A>& s)
    {
        const std::size_t n = size();
        s.clear();
        for (std::size_t i = 0; i < n; ++i) {
            K k{};
            get(k);
            s.insert(std::move(k));
        }
    }
    template <class A, class B>
    void get_object(std::pair<A, B>& p)
    {
        get(p.first);
        get(p.second);
    }
    template <class... T>
    void get_object(std::tuple<T...>& t)
    {
        std::apply([this](auto&... x) { (get(x), ...); }, t);
    }
    template <class T>
    void get_object(T& v)
    {
        archive(*this, v);
    }

    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

}  // namespace f401emu
