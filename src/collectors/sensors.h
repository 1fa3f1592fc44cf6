#pragma once

namespace tv {

// Frees the tables of monitors and sensor numbers at cleanup.
void sensors_release() noexcept;

class Exposition;
// The metrics family of every temperature the document shows.
void write_temperature_metrics(Exposition& e) noexcept;

}  // namespace tv
