// The previous counters of every process, keyed by pid.
#include <cstdlib>

#include "processes/counters.h"

namespace tv {
namespace {

// Open addressing with linear probing, at most three quarters full: the
// multiplicative hash spreads the runs of neighbouring pids a machine hands
// out evenly, so probes stay short, and on a machine of 10,000 processes the
// table takes half the room it would at most half full. The table starts in
// static room that serves an ordinary machine and moves to the heap, twice the
// size each time, while more processes live at once; it shrinks back only in
// release_counter_table.
constexpr uint32_t kStaticSlots = 4096;
constexpr int kStaticShift = 20;            // 32 - log2(kStaticSlots)
constexpr uint32_t kMostSlots = 1u << 24;  // far above any pid_max

proc_prev_t s_prev_static[kStaticSlots];
proc_prev_t* s_proc_prev = s_prev_static;
uint32_t s_prev_slots = kStaticSlots;  // a power of two
int s_prev_shift = kStaticShift;       // 32 - log2(s_prev_slots)
int32_t s_proc_prev_count;
uint32_t s_walk;             // number of the current walk
int32_t s_prev_seen_count;   // entries stamped by the current walk

uint32_t home_slot(int32_t pid) noexcept {
    return (static_cast<uint32_t>(pid) * 2654435761u) >> s_prev_shift;
}

// Room for one more entry: a table three quarters full doubles on the heap. False when
// the heap refuses; the new process then goes unmeasured until there is room.
bool prev_room() noexcept {
    if (static_cast<uint32_t>(s_proc_prev_count) < s_prev_slots - s_prev_slots / 4) return true;
    if (s_prev_slots >= kMostSlots) return false;
    uint32_t slots = s_prev_slots * 2;
    auto* grown = static_cast<proc_prev_t*>(std::calloc(slots, sizeof(proc_prev_t)));
    if (!grown) return false;
    proc_prev_t* old = s_proc_prev;
    uint32_t old_slots = s_prev_slots;
    s_proc_prev = grown;
    s_prev_slots = slots;
    --s_prev_shift;
    for (uint32_t i = 0; i < old_slots; ++i)
        if (old[i].pid != 0) *prev_slot(old[i].pid) = old[i];
    if (old != s_prev_static) std::free(old);
    return true;
}

// Empties slot i and moves the later entries of its probe run back into the
// hole where they may go, so every entry stays reachable from its home slot.
void erase_slot(uint32_t i) noexcept {
    uint32_t mask = s_prev_slots - 1;
    for (uint32_t j = (i + 1) & mask; s_proc_prev[j].pid != 0; j = (j + 1) & mask) {
        uint32_t home = home_slot(s_proc_prev[j].pid);
        // An entry whose home lies cyclically in (i, j] cannot move before it.
        bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (stays) continue;
        s_proc_prev[i] = s_proc_prev[j];
        i = j;
    }
    s_proc_prev[i] = proc_prev_t{};
}

}  // namespace

proc_prev_t* prev_slot(int32_t pid) noexcept {
    uint32_t i = home_slot(pid);
    for (;;) {
        proc_prev_t* e = &s_proc_prev[i];
        if (e->pid == pid || e->pid == 0) return e;
        i = (i + 1) & (s_prev_slots - 1);
    }
}

void mark_seen(proc_prev_t* e) noexcept {
    if (e->seen != s_walk) {
        e->seen = s_walk;
        ++s_prev_seen_count;
    }
}

void keep_listed(int32_t pid) noexcept {
    proc_prev_t* e = prev_slot(pid);
    if (e->pid == pid) mark_seen(e);
}

// An entry moved back into a slot already passed was seen, so one pass finds
// every unseen entry.
void drop_unseen_entries() noexcept {
    if (s_prev_seen_count == s_proc_prev_count) return;
    for (uint32_t i = 0; i < s_prev_slots; ++i)
        while (s_proc_prev[i].pid != 0 && s_proc_prev[i].seen != s_walk) {
            erase_slot(i);
            --s_proc_prev_count;
        }
}

uint32_t begin_counter_walk() noexcept {
    ++s_walk;
    if (s_walk == 0) s_walk = 1;  // 0 marks user names valid across walks
    s_prev_seen_count = 0;
    return s_walk;
}

proc_prev_t* add_prev_entry(int32_t pid) noexcept {
    if (!prev_room()) return nullptr;
    proc_prev_t* e = prev_slot(pid);
    ++s_proc_prev_count;
    return e;
}

void release_counter_table() noexcept {
    if (s_proc_prev != s_prev_static) {
        std::free(s_proc_prev);
        s_proc_prev = s_prev_static;
        s_prev_slots = kStaticSlots;
        s_prev_shift = kStaticShift;
        for (proc_prev_t& e : s_prev_static) e = proc_prev_t{};
        s_proc_prev_count = 0;
    }
}

}  // namespace tv
