// Opening a client connection to an MQTT broker.
#pragma once

#include "../core/mgr.hpp"
#include "../core/net.hpp"
#include "commands.hpp"

// Connects to the broker at address (as vn_connect_opt takes it, for example
// "127.0.0.1:1883"), makes the connection an MQTT connection and queues the CONNECT, which
// leaves once the TCP connect completes. The handler then sees VN_EV_CONNECT (a non-zero
// error number: the broker cannot be reached, and the connection closes), VN_EV_MQTT_CONNACK
// (return_code 0: accepted; otherwise the broker refuses and closes) and, whenever the
// connection ends, VN_EV_CLOSE; a new call makes a new connection. The texts of hs are copied
// into the CONNECT at once. Null on failure, with the reason in *opts.error_string.
vn_connection *vn_mqtt_connect(vn_mgr *mgr, const char *address, vn_event_handler handler,
                               const char *client_id, vn_mqtt_handshake_opts hs,
                               vn_connect_opts opts);
