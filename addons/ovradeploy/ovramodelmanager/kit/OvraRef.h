// One counted reference on a COM-style object (anything with AddRef and
// Release): a copy takes a reference, destruction gives it back. A reference
// that a creator hands over (the count an object starts with, or one returned
// by QueryInterface) is taken over by adopt() or attach(), without a second
// AddRef; detach() hands the reference on again.
//
// Thread contract: one OvraRef is used by one thread at a time, like any
// value; distinct OvraRefs on the same object may live on any threads, as the
// object's AddRef and Release allow.
#pragma once

#include <cstddef>
#include <utility>

namespace ovra {

template <class T>
class OvraRef {
public:
    OvraRef() noexcept = default;
    OvraRef(std::nullptr_t) noexcept {}

    // Takes a reference of its own on `object` (may be null).
    explicit OvraRef(T* object) noexcept
        : object_(object)
    {
        if (object_)
            object_->AddRef();
    }

    // Takes over the reference `object` comes with.
    [[nodiscard]] static OvraRef adopt(T* object) noexcept
    {
        OvraRef ref;
        ref.object_ = object;
        return ref;
    }

    OvraRef(const OvraRef& other) noexcept
        : OvraRef(other.object_)
    {
    }
    OvraRef(OvraRef&& other) noexcept
        : object_(std::exchange(other.object_, nullptr))
    {
    }
    OvraRef& operator=(OvraRef other) noexcept
    {
        swap(other);
        return *this;
    }
    ~OvraRef()
    {
        if (object_)
            object_->Release();
    }

    // Holds `object` (taking a reference) in place of the one held before.
    void reset(T* object = nullptr) noexcept { OvraRef(object).swap(*this); }
    // Holds `object`, taking over its reference, in place of the one held before.
    void attach(T* object) noexcept { adopt(object).swap(*this); }
    // Gives up the reference without releasing it: the caller now owns it.
    [[nodiscard]] T* detach() noexcept { return std::exchange(object_, nullptr); }

    T* get() const noexcept { return object_; }
    T* operator->() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    void swap(OvraRef& other) noexcept { std::swap(object_, other.object_); }

private:
    T* object_ = nullptr;
};

} // namespace ovra

// Callers name it unqualified.
using ovra::OvraRef;
