// Open file handles of the whole machine (/proc/sys/fs/file-nr): allocated
// and the most the kernel will hand out.
#pragma once

#include "core/exposition.h"

namespace tv {

void write_filefd_metrics(Exposition& e) noexcept;

}  // namespace tv
