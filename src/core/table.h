// A heap table of plain records for the library's own readings: it grows when
// the machine holds more items than it has room for and never shrinks until
// release (telvar_cleanup), so a steady machine allocates nothing per call.
// Declared at namespace scope, it starts empty without any constructor running.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

namespace tv {

template <class T>
struct heap_table {
    static_assert(std::is_trivially_copyable_v<T>, "records move with realloc");

    T* data;
    int32_t capacity;

    T& operator[](int32_t i) noexcept { return data[i]; }
    const T& operator[](int32_t i) const noexcept { return data[i]; }

    // Room for at least `want` records, at least `first` on the first growth;
    // the records already held stay as they are. False, with the table as it
    // was, when the heap refuses.
    bool reserve(int32_t want, int32_t first) noexcept {
        if (want <= capacity) return true;
        int64_t cap = capacity > 0 ? capacity : (first > 0 ? first : 1);
        while (cap < want) cap *= 2;
        if (cap > INT32_MAX) cap = INT32_MAX;
        if (static_cast<uint64_t>(cap) > SIZE_MAX / sizeof(T)) return false;
        void* grown = std::realloc(data, static_cast<size_t>(cap) * sizeof(T));
        if (!grown) return false;
        data = static_cast<T*>(grown);
        capacity = static_cast<int32_t>(cap);
        return true;
    }

    void release() noexcept {
        std::free(data);
        data = nullptr;
        capacity = 0;
    }
};

}  // namespace tv
