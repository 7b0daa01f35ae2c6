// Simulated time: the board's one clock, a 64-bit count of picoseconds since power-on (fine
// enough for every clock of the tree, and 213 days before it wraps), and the queue of events
// that the core, the peripheral models and the board post on it. sim/time_units.h converts
// between time and the cycles of a clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace f401emu {

using Cycle = std::uint64_t;
inline constexpr Cycle kNever = ~Cycle{0};
inline constexpr Cycle kHsiHz = 16'000'000;
// Units of simulated time per second (sim/time_units.h converts): one unit is a picosecond.
inline constexpr Cycle kTimeUnitsPerSecond = 1'000'000'000'000;

// A callable for the scheduler: a lambda's captures are kept inline when they fit (every
// model's events do), so posting an event allocates nothing; bigger ones go to the heap.
class EventFn {
public:
    EventFn() = default;
    template <class F, class D = std::decay_t<F>, class = std::enable_if_t<!std::is_same_v<D, EventFn>>>
    EventFn(F&& f)  // NOLINT: converts like std::function
    {
        construct<F, D>(std::forward<F>(f));
    }
    // Holds `f` from now on, built in place (what it held before is destroyed first).
    template <class F, class D = std::decay_t<F>, class = std::enable_if_t<!std::is_same_v<D, EventFn>>>
    void emplace(F&& f)
    {
        reset();
        construct<F, D>(std::forward<F>(f));
    }
    void reset()
    {
        if (ops_ != nullptr) {
            ops_->destroy(buf_);
            ops_ = nullptr;
        }
    }
    EventFn(EventFn&& o) noexcept : ops_(o.ops_)
    {
        if (ops_ != nullptr) {
            ops_->move(buf_, o.buf_);
            o.ops_ = nullptr;
        }
    }
    EventFn& operator=(EventFn&& o) noexcept
    {
        if (this != &o) {
            reset();
            ops_ = o.ops_;
            if (ops_ != nullptr) {
                ops_->move(buf_, o.buf_);
                o.ops_ = nullptr;
            }
        }
        return *this;
    }
    EventFn(const EventFn&) = delete;
    EventFn& operator=(const EventFn&) = delete;
    ~EventFn() { reset(); }

    explicit operator bool() const { return ops_ != nullptr; }
    // A copy of the callable, for a snapshot of the queue; false when it cannot be copied
    // (it holds something move-only), and then `to` is left empty.
    bool copy_to(EventFn& to) const
    {
        to.reset();
        if (ops_ == nullptr) {
            return true;
        }
        if (ops_->copy == nullptr) {
            return false;
        }
        ops_->copy(to.buf_, buf_);
        to.ops_ = ops_;
        return true;
    }
    void operator()() { ops_->call(buf_); }

private:
    static constexpr std::size_t kInline = 48;
    struct Ops {
        void (*call)(void*);
        void (*move)(void* to, void* from);  // leaves `from` destroyed
        void (*destroy)(void*);
        void (*copy)(void* to, const void* from);  // null: not copyable
    };
    template <class D>
    static constexpr void (*copier_inline())(void*, const void*)
    {
        if constexpr (std::is_copy_constructible_v<D>) {
            return [](void* to, const void* from) { ::new (to) D(*static_cast<const D*>(from)); };
        } else {
            return nullptr;
        }
    }
    template <class D>
    static constexpr void (*copier_heap())(void*, const void*)
    {
        if constexpr (std::is_copy_constructible_v<D>) {
            return [](void* to, const void* from) { *static_cast<D**>(to) = new D(**static_cast<D* const*>(from)); };
        } else {
            return nullptr;
        }
    }
    template <class D>
    static constexpr Ops inline_ops = {
        [](void* p) { (*static_cast<D*>(p))(); },
        [](void* to, void* from) {
            ::new (to) D(std::move(*static_cast<D*>(from)));
            static_cast<D*>(from)->~D();
        },
        [](void* p) { static_cast<D*>(p)->~D(); },
        copier_inline<D>(),
    };
    template <class D>
    static constexpr Ops heap_ops = {
        [](void* p) { (**static_cast<D**>(p))(); },
        [](void* to, void* from) { *static_cast<D**>(to) = *static_cast<D**>(from); },
        [](void* p) { delete *static_cast<D**>(p); },
        copier_heap<D>(),
    };
    template <class F, class D>
    void construct(F&& f)
    {
        if constexpr (sizeof(D) <= kInline && alignof(D) <= alignof(std::max_align_t) &&
                      std::is_nothrow_move_constructible_v<D>) {
            ::new (static_cast<void*>(buf_)) D(std::forward<F>(f));
            ops_ = &inline_ops<D>;
        } else {
            *reinterpret_cast<D**>(buf_) = new D(std::forward<F>(f));
            ops_ = &heap_ops<D>;
        }
    }

    alignas(std::max_align_t) unsigned char buf_[kInline];
    const Ops* ops_ = nullptr;
};

// One queue of deadlines ordered by time (ties in posting order). The core runs the CPU up
// to next_deadline(), moves the clock with advance() and calls run_due().
//
// A sorted vector: the models post and cancel an event for nearly every frame, timer period
// and DMA request, so a node-based queue would allocate on each of them. The order is total
// (time, then posting order), so events run exactly in queue order.
class Scheduler {
public:
    using Id = std::uint64_t;

    Cycle now() const { return now_; }

    // Post fn to run at cycle `when` (at once on the next run_due() if `when` <= now()).
    Id post(Cycle when, EventFn fn)
    {
        const Id id = next_id_++;
        std::uint32_t slot = 0;
        if (free_.empty()) {
            slot = static_cast<std::uint32_t>(slots_.size());
            slots_.push_back(std::move(fn));
        } else {
            slot = free_.back();
            free_.pop_back();
            slots_[slot] = std::move(fn);
        }
        insert(Node{when, id, slot});
        return id;
    }
    // The same for a callable that is no EventFn yet: it is built in its slot, not moved there.
    template <class F, class D = std::decay_t<F>, class = std::enable_if_t<!std::is_same_v<D, EventFn>>>
    Id post(Cycle when, F&& f)
    {
        const Id id = next_id_++;
        std::uint32_t slot = 0;
        if (free_.empty()) {
            slot = static_cast<std::uint32_t>(slots_.size());
            slots_.emplace_back(std::forward<F>(f));
        } else {
            slot = free_.back();
            free_.pop_back();
            slots_[slot].emplace(std::forward<F>(f));
        }
        insert(Node{when, id, slot});
        return id;
    }

    void cancel(Id id)
    {
        for (std::size_t i = queue_.size(); i-- > 0;) {
            if (queue_[i].id == id) {
                release(queue_[i].slot);
                queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
                return;
            }
        }
    }

    // The whole queue and the clock, for a snapshot of the board. The events' callables are
    // copied as they stand; they point at the models of this board, so a saved queue goes
    // back only into the scheduler it came from. Throws std::logic_error when an event
    // cannot be copied.
    struct SavedNode {
        Cycle when;
        Id id;
    };
    struct Saved {
        const Scheduler* owner = nullptr;
        Cycle now = 0;
        Id next_id = 1;
        std::vector<std::pair<SavedNode, EventFn>> events;
    };
    void save(Saved& out) const
    {
        out.owner = this;
        out.now = now_;
        out.next_id = next_id_;
        out.events.clear();
        out.events.reserve(queue_.size());
        for (const Node& n : queue_) {
            out.events.emplace_back(SavedNode{n.when, n.id}, EventFn{});
            if (!slots_[n.slot].copy_to(out.events.back().second)) {
                throw std::logic_error("an event on the board's queue cannot be copied");
            }
        }
    }
    void restore(const Saved& in)
    {
        if (in.owner != this) {
            throw std::logic_error("a saved event queue goes back only into the scheduler it came from");
        }
        queue_.clear();
        slots_.clear();
        free_.clear();
        for (const auto& [n, fn] : in.events) {
            slots_.emplace_back();
            if (!fn.copy_to(slots_.back())) {
                throw std::logic_error("an event on the board's queue cannot be copied");
            }
            queue_.push_back(Node{n.when, n.id, static_cast<std::uint32_t>(slots_.size() - 1)});
        }
        // Saved in queue order, so the vector is sorted as it stands.
        now_ = in.now;
        next_id_ = in.next_id;
    }
    Cycle next_deadline() const { return queue_.empty() ? kNever : queue_.back().when; }

    // The clock only moves forward.
    void advance(Cycle t)
    {
        if (t > now_) {
            now_ = t;
        }
    }

    // Runs every event due by now(), in order; events posted meanwhile for now() or earlier run too.
    void run_due()
    {
        while (!queue_.empty() && queue_.back().when <= now_) {
            const std::uint32_t slot = queue_.back().slot;
            queue_.pop_back();
            // Called where it lies: the slots never move (a deque grows at its end without
            // moving what it holds), and this one is reused only once released.
            slots_[slot]();
            release(slot);
        }
    }

private:
    // The queue orders small plain entries; the functions stay in their slots, so an insert
    // moves no function object.
    struct Node {
        Cycle when;
        Id id;
        std::uint32_t slot;
        bool before(const Node& o) const { return when != o.when ? when < o.when : id < o.id; }
    };

    void release(std::uint32_t slot)
    {
        slots_[slot].reset();
        free_.push_back(slot);
    }
    // The queue is kept sorted, the next event last (a board has a handful pending, so a
    // sorted array beats a heap): a new one goes behind every event due before it.
    void insert(const Node& n)
    {
        std::size_t i = queue_.size();
        while (i > 0 && queue_[i - 1].before(n)) {
            --i;
        }
        queue_.insert(queue_.begin() + static_cast<std::ptrdiff_t>(i), n);
    }

    Cycle now_ = 0;
    Id next_id_ = 1;
    std::vector<Node> queue_;  // latest first, the next event due last
    std::deque<EventFn> slots_;
    std::vector<std::uint32_t> free_;
};

}  // namespace f401emu
