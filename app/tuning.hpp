// The process's resources, set for many users at start: the allocator's handling of freed
// memory and the limit on open descriptors.
#pragma once

#include <vornet/core/iface.hpp>

// Keeps freed memory for reuse and, for an interface without select()'s ceiling of 1024
// descriptors, raises the descriptor limit as far as the system lets the process.
void chat_tune_process(const vn_iface_vtable *iface);
