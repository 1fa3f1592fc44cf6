// Every thread of one process (telvar_threads): the previous readings that
// its CPU shares are measured from live until cleanup.
#pragma once

namespace tv {

void threads_release() noexcept;

}  // namespace tv
