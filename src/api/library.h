// The top of the library: the output buffers of the snapshot, the
// single-area queries and the history. The records they fill sit beside their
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
#include "processes/process.h"
#include "telvar.h"

namespace tv {

// Each defined in the file of its query; the registry sets them up at init.
extern strbuf s_buf_snapshot, s_buf_cpu, s_buf_mem, s_buf_disks, s_buf_nets, s_buf_gpu, s_buf_sys,
    s_buf_bat, s_buf_history, s_buf_core_history;

}  // namespace tv
