// The one growable array of the library's readings and scratch: it grows
// when the machine holds more items than it has room for and never shrinks
// until release (telvar_cleanup), so a steady machine allocates nothing per
// call. Declared at namespace scope, it starts empty without any constructor
// running.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "core/strbuf.h"

namespace tv {

// Where a table's storage comes from. The documents' allocator
// (strbuf_alloc_hooks), which tests make fail to see each table's fallback;
// or the C heap, for the process tables, so that a document whose growth
// fails still covers every process.
struct hooked_heap {
    static void* grow(void* p, size_t n) noexcept { return strbuf_alloc_hooks().realloc(p, n); }
    static void release(void* p) noexcept {
        if (p) strbuf_alloc_hooks().release(p);
    }
};
struct c_heap {
    static void* grow(void* p, size_t n) noexcept { return std::realloc(p, n); }
    static void release(void* p) noexcept { std::free(p); }
};

template <class T, class Heap = c_heap>
struct heap_table {
    static_assert(std::is_trivially_copyable_v<T>, "records move with realloc");

    T* data = nullptr;
    int32_t capacity = 0;
    // Records in use, for a table filled by push (the others keep their
    // count beside them).
    uint32_t count = 0;

    T& operator[](size_t i) noexcept { return data[i]; }
    const T& operator[](size_t i) const noexcept { return data[i]; }

    // Room for at least `want` records, at least `first` on the first growth;
    // the records already held stay as they are. False, with the table as it
    // was, when the heap refuses.
    bool reserve(int64_t want, int32_t first = 16) noexcept {
        if (want <= capacity) return true;
        if (want > INT32_MAX) return false;
        int64_t cap = capacity > 0 ? capacity : (first > 0 ? first : 1);
        while (cap < want) cap *= 2;
        if (cap > INT32_MAX) cap = INT32_MAX;
        if (static_cast<uint64_t>(cap) > SIZE_MAX / sizeof(T)) return false;
        void* grown = Heap::grow(data, static_cast<size_t>(cap) * sizeof(T));
        if (!grown) return false;
        data = static_cast<T*>(grown);
        capacity = static_cast<int32_t>(cap);
        return true;
    }

    // A new zeroed record at the end, or null when the table could not grow.
    T* push() noexcept {
        if (!reserve(int64_t{count} + 1)) return nullptr;
        T* e = &data[count++];
        *e = T{};
        return e;
    }
    void clear() noexcept { count = 0; }

    void release() noexcept {
        Heap::release(data);
        data = nullptr;
        capacity = 0;
        count = 0;
    }
};

}  // namespace tv
