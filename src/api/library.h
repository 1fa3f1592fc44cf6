// The top of the library: what runs every area at one instant, and the output
// buffers of the original documents. The records they fill sit beside their
// collectors; tests reach all of them through this header.
#pragma once

#include "collectors/battery.h"
#include "collectors/cpu.h"
#include "collectors/disks.h"
#include "collectors/gpu.h"
#include "collectors/memory.h"
#include "collectors/network.h"
#include "collectors/system.h"
#include "core/frame.h"
#include "core/strbuf.h"
#include "core/window.h"
#include "processes/process.h"
#include "telvar.h"

namespace tv {

// Runs the eight collectors in order on the library's records at one
// instant of the clock (initialisation, whose reading primes every rate
// window, and the snapshot); of the costly process fields (kFieldCommand...)
// the walk reads proc_fields.
void collect_every_area(const reading_clock& clock, unsigned proc_fields) noexcept;

extern strbuf s_buf_snapshot, s_buf_cpu, s_buf_mem, s_buf_disks, s_buf_nets, s_buf_gpu, s_buf_sys,
    s_buf_bat, s_buf_history, s_buf_core_history;

}  // namespace tv
