#pragma once

namespace tv {

// Frees the tables of monitors and sensor numbers at cleanup.
void sensors_release() noexcept;

}  // namespace tv
