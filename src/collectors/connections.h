// Every socket of the machine with the processes that hold it
// (telvar_connections), and the lookup by inode the open-file list joins
// its sockets with.
#pragma once

#include <cstdint>

#include "collectors/sock_diag.h"

namespace tv {

// The socket table read afresh and ordered by inode, for looking sockets up;
// null when it could not be read. Valid until the next call of either query.
const socket_table* sockets_by_inode() noexcept;
const socket_row* find_socket(const socket_table& table, uint64_t inode) noexcept;

void connections_release() noexcept;

}  // namespace tv
