// The chat's bounds on what its users can make it hold in total: queued output and unfinished
// messages, from the environment or fitted to the machine.
#pragma once

#include <vornet/core/mgr.hpp>

// Most bytes of queued output for all users together (VN_CHAT_SEND_BUDGET), and most bytes
// held in unfinished messages (VN_CHAT_UNFINISHED_BUDGET), each a count of bytes with an
// optional K, M or G (binary multiples); 0 sets no bound. Without a setting: a sixteenth of the
// machine's memory, at most 128 MiB of output and 256 MiB of unfinished messages. A message,
// once begun, must arrive at 1 KiB per second at least, checked every 10 seconds.
//
// Fills the fields of `mo`; false, with the reason on stderr, when a setting is malformed.
bool chat_limits_from_env(vn_mgr_init_opts *mo);
