#pragma once

// The library's reference-counted owning pointer, through which the socket manager owns its
// sockets and handler copies. An owner and its copies belong to one thread: the count is plain.

#include "vexa/net/counted.hpp"

namespace vexa {

// Reference-counted owner with a plain (not atomic) count: one thread only.
template<class T>
class shared_ptr {
public:
    // Its destruction deletes the object, through T's virtual destructor if any.
    class shared_counter {
    public:
        explicit shared_counter(T* p) : pointer(p) {}
        virtual ~shared_counter() { delete pointer; }
        shared_counter(const shared_counter&) = delete;
        shared_counter& operator=(const shared_counter&) = delete;

        T* pointer;
        int count = 1;
    };

    shared_ptr() = default;

    // Takes ownership; if the counter cannot be allocated the object is deleted.
    explicit shared_ptr(T* p) {
        try {
            counter_.adopt(new shared_counter(p));
        } catch (...) {
            delete p;
            throw;
        }
    }

    shared_ptr(const shared_ptr&) = default;
    shared_ptr& operator=(const shared_ptr&) = default;
    virtual ~shared_ptr() = default;

    T* get() const { return counter_.get() == nullptr ? nullptr : counter_.get()->pointer; }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }

    // Owners of the object, 0 when empty.
    int use_count() const { return counter_.get() == nullptr ? 0 : counter_.get()->count; }

private:
    struct delete_counter {
        void operator()(shared_counter* c) const noexcept { delete c; }
    };

    detail::counted<shared_counter, delete_counter> counter_;
};

} // namespace vexa
