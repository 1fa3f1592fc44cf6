#pragma once
#include "core/strbuf.h"
#include "telvar.h"

void serialize_disks(strbuf* b, const telvar_disk_t* disks, int count) noexcept;
