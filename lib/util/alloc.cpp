// The allocator behind the utility area's heap blocks (see util/internal.hpp).
#include <cstdlib>

#include "util/internal.hpp"

util_realloc_fn util_realloc = realloc;
