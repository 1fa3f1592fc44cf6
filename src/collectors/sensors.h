#pragma once

namespace tv {

// Frees the tables of monitors and sensor numbers at cleanup.
void sensors_release() noexcept;

// For the metrics exposition: every temperature the document shows, in
// degrees Celsius, with its chip and label; false when a table could not grow.
bool visit_temperatures(void (*visit)(void* ctx, const char* chip, const char* label,
                                      double celsius),
                        void* ctx) noexcept;

}  // namespace tv
