// MQTT topics: the SUBSCRIBE topic list, topic levels, and filter matching.
#include "mqtt/topic.hpp"

#include <cstring>

#include "mqtt/internal.hpp"

namespace
{

bool is_level(vn_str s, char c)
{
    return s.len == 1 && s.p[0] == c;
}

bool has_wildcard(vn_str s)
{
    return s.len > 0 && (memchr(s.p, '+', s.len) != nullptr || memchr(s.p, '#', s.len) != nullptr);
}

bool same(vn_str a, vn_str b)
{
    return a.len == b.len && (a.len == 0 || memcmp(a.p, b.p, a.len) == 0);
}

// The levels of a topic or filter, one after another; the empty text is one empty level.
class level_reader
{
  public:
    explicit level_reader(vn_str s) : rest_(s)
    {
    }
    bool next(vn_str *level)
    {
        if (done_)
            return false;
        const char *slash =
            rest_.len > 0 ? static_cast<const char *>(memchr(rest_.p, '/', rest_.len)) : nullptr;
        if (slash == nullptr) {
            *level = rest_;
            done_ = true;
        } else {
            *level = vn_str{rest_.p, static_cast<size_t>(slash - rest_.p)};
            rest_ = vn_str{slash + 1, rest_.len - level->len - 1};
        }
        return true;
    }
    bool done() const
    {
        return done_;
    }

  private:
    vn_str rest_;
    bool done_ = false;
};

} // namespace

int vn_mqtt_next_subscribe_topic(const vn_mqtt_message *msg, vn_str *topic, uint8_t *qos, int pos)
{
    const vn_str &list = msg->payload;
    if (pos < 0 || static_cast<size_t>(pos) >= list.len)
        return -1;
    size_t at = static_cast<size_t>(pos);
    if (list.len - at < 2)
        return -1;
    size_t n = getu16(list.p + at);
    // The topic, then its QoS byte, must lie inside the list.
    if (list.len - at - 2 < n + 1)
        return -1;
    *topic = vn_str{list.p + at + 2, n};
    *qos = static_cast<uint8_t>(list.p[at + 2 + n]);
    return static_cast<int>(at + 2 + n + 1);
}

vn_str vn_mqtt_next_topic_component(vn_str *s)
{
    vn_str level{};
    const char *slash = s->len > 0 ? static_cast<const char *>(memchr(s->p, '/', s->len)) : nullptr;
    if (slash == nullptr) {
        level = *s;
        *s = vn_str{nullptr, 0};
    } else {
        level = vn_str{s->p, static_cast<size_t>(slash - s->p)};
        *s = vn_str{slash + 1, s->len - level.len - 1};
    }
    return level;
}

int vn_mqtt_match_topic_expression(vn_str exp, vn_str topic)
{
    if (exp.len == 0)
        return 0;
    // Topics that start with '$' (the broker's own, such as $SYS/...) are kept apart from
    // filters that start with a wildcard.
    if (topic.len > 0 && topic.p[0] == '$' && (exp.p[0] == '+' || exp.p[0] == '#'))
        return 0;
    level_reader e(exp), t(topic);
    vn_str want, have;
    while (e.next(&want)) {
        if (is_level(want, '#'))
            return e.done() ? 1 : 0;
        if (!t.next(&have))
            return 0;
        if (is_level(want, '+'))
            continue;
        if (has_wildcard(want) || !same(want, have))
            return 0;
    }
    return t.done() ? 1 : 0;
}

int vn_mqtt_vmatch_topic_expression(const char *exp, vn_str topic)
{
    return vn_mqtt_match_topic_expression(vn_mk_str(exp), topic);
}
