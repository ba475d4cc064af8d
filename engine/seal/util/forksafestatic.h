#pragma once

#include <atomic>
#include <mutex>
#include <new>
#include <type_traits>

namespace seal::util
{
    // An object made on first use and never destroyed: the one way, here and in the library above, to keep a
    // lazily made shared object (a table, a registry, a cache, a factory). Declare it
    //     static constinit ForkSafeStatic<T> name;
    // in a function or a namespace: it is initialized as a constant, with no guard, and get() makes the object.
    //
    // A function-local static with a dynamic initializer has two faults this avoids. Its guard stays taken in
    // the child of a fork() that came while another thread ran the initializer, so the child waits for ever
    // the first time it needs the object; the object here is made under std::call_once, on pthread_once,
    // which starts afresh in the child instead. And it is destroyed while the process exits, under threads
    // that may still use it; this one never is.
    //
    // A check over the built libraries refuses function-local statics with guards (thread_local ones aside).
    template <typename T>
    class ForkSafeStatic
    {
    public:
        constexpr ForkSafeStatic() noexcept = default;
        ForkSafeStatic(const ForkSafeStatic &) = delete;
        ForkSafeStatic &operator=(const ForkSafeStatic &) = delete;

        // The object; the first call makes it from make(), which returns a T or what a T is made from. When
        // make() throws, the next call tries again (except under ThreadSanitizer, whose pthread_once keeps the
        // flag taken: the next call waits for ever).
        template <typename Make>
        T &get(Make &&make)
        {
            if (T *made = object_.load(std::memory_order_acquire))
            {
                return *made;
            }
            std::call_once(once_, [&] { object_.store(::new (storage_) T(make()), std::memory_order_release); });
            return *object_.load(std::memory_order_acquire);
        }

        // The object, made by T's default constructor on the first call.
        T &get()
        {
            return get([] { return T(); });
        }

    private:
        std::once_flag once_;
        std::atomic<T *> object_{ nullptr };
        // In place: making the object allocates nothing, and its storage lives as long as the process.
        alignas(T) unsigned char storage_[sizeof(T)]{};
    };

    // Nothing of it runs while the process exits.
    static_assert(std::is_trivially_destructible_v<ForkSafeStatic<int>>);
} // namespace seal::util
