// Vornet: an embeddable, single-threaded, event-driven networking library.
// This umbrella header includes every public header of the library.
#pragma once

// Gives applications a single include and the version text. The headers come in groups, with the
// utilities first, then the connection core, then DNS, HTTP, WebSocket and MQTT. A matching source
// file compiles this header alone, so a header listed here has to bring in whatever it needs
// itself. The private helpers of vornet_internal.hpp stay out of this list, because no public
// header may include them.
#define VN_VERSION "6.14"

#include "util/base64.hpp"
#include "util/file.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/mbuf.hpp"
#include "util/md5.hpp"
#include "util/printf.hpp"
#include "util/sha1.hpp"
#include "util/socket_address.hpp"
#include "util/str.hpp"
#include "util/time.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

#include "core/broadcast.hpp"
#include "core/conn.hpp"
#include "core/dump.hpp"
#include "core/iface.hpp"
#include "core/mgr.hpp"
#include "core/net.hpp"
#include "core/socketpair.hpp"

#include "dns/encode.hpp"
#include "dns/handler.hpp"
#include "dns/message.hpp"
#include "dns/resolve.hpp"

#include "http/auth.hpp"
#include "http/cgi.hpp"
#include "http/client.hpp"
#include "http/handler.hpp"
#include "http/listing.hpp"
#include "http/parse.hpp"
#include "http/proxy.hpp"
#include "http/response.hpp"
#include "http/serve.hpp"
#include "http/ssi.hpp"
#include "http/uri.hpp"

#include "ws/client.hpp"
#include "ws/frame.hpp"
#include "ws/handshake.hpp"

#include "mqtt/client.hpp"
#include "mqtt/commands.hpp"
#include "mqtt/handler.hpp"
#include "mqtt/parse.hpp"
#include "mqtt/topic.hpp"
