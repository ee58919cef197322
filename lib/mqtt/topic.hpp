// MQTT topics: walking the topic list of a received SUBSCRIBE, splitting topics into their
// levels, and matching topic names against topic filters with the wildcards "+" and "#".
#pragma once

#include <cstdint>

#include "../util/str.hpp"
#include "parse.hpp"

// Walks the topic list of a received SUBSCRIBE (msg->payload). Start with pos 0 and repeat
// with each result until -1: each call stores the next topic filter (a slice of the payload)
// and its requested QoS byte, and returns the position after them.
int vn_mqtt_next_subscribe_topic(const vn_mqtt_message *msg, vn_str *topic, uint8_t *qos, int pos);

// The text of *s up to its first '/'; *s then starts after that '/'. Without a '/', the
// result is all of *s and *s becomes {null, 0}. A trailing '/' leaves an empty slice that is
// not null: one more, empty, level follows.
vn_str vn_mqtt_next_topic_component(vn_str *s);

// 1 when the topic name matches the topic filter, else 0, by the rules of MQTT 3.1.1: levels
// are split at every '/' (empty levels count: "a/" is "a" and ""), "+" matches exactly one
// level, "#" as the last level matches its parent and every level below it, and a filter
// that starts with a wildcard does not match a topic that starts with '$'. Filters that break
// the rules ("#" not last, a wildcard inside a level such as "a+") and empty filters match
// nothing. Comparison is byte for byte, case-sensitive.
int vn_mqtt_match_topic_expression(vn_str exp, vn_str topic);
// The same with the filter as NUL-terminated text.
int vn_mqtt_vmatch_topic_expression(const char *exp, vn_str topic);
