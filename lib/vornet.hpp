// Vornet: an embeddable, single-threaded, event-driven networking library.
// This umbrella header includes every public header of the library.
#pragma once

#define VN_VERSION "6.14"
