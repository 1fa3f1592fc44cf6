// One process in depth (telvar_process): its previous CPU readings and its
// argument buffer live until cleanup.
#pragma once

namespace tv {

// Drops the previous CPU readings and the argument buffer (telvar_cleanup).
void release_process_detail() noexcept;

}  // namespace tv
