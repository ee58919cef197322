// Topic filters against topic names by the MQTT 3.1.1 rules, topic levels, and the topic
// list of a received SUBSCRIBE.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mqtt/topic.hpp"
#include "mqtt_test_util.hpp"

using namespace mqtttest;

namespace
{

vn_str sv(const std::string &s)
{
    return vn_str{s.data(), s.size()};
}

TEST(MqttTopic, MatchingTable)
{
    struct Case {
        const char *filter;
        const char *topic;
        int want;
    } cases[] = {
        // Plain levels: byte for byte, case-sensitive.
        {"a/b/c", "a/b/c", 1},
        {"a/b/c", "a/b/C", 0},
        {"a/b/c", "a/b", 0},
        {"a/b", "a/b/c", 0},
        {"a/b", "a/bc", 0},
        // '+' is exactly one level, empty levels included.
        {"a/+/c", "a/b/c", 1},
        {"a/+/c", "a/b/c/d", 0},
        {"a/+/c", "a//c", 1},
        {"+", "b", 1},
        {"+", "b/c", 0},
        {"+/+", "/finance", 1},
        {"/+", "/finance", 1},
        {"+", "/finance", 0},
        {"a/+", "a/", 1},
        {"a/+", "a", 0},
        {"a/+/+", "a/b", 0},
        // '#' as the last level: the parent and everything below it.
        {"#", "a", 1},
        {"#", "a/b/c", 1},
        {"#", "/", 1},
        {"a/#", "a", 1},
        {"a/#", "a/b", 1},
        {"a/#", "a/b/c", 1},
        {"a/#", "ab", 0},
        {"a/#", "b/a", 0},
        {"+/#", "a", 1},
        {"a/+/#", "a/b", 1},
        // Trailing '/' is one more, empty, level.
        {"a/b/", "a/b", 0},
        {"a/b", "a/b/", 0},
        {"a/b/", "a/b/", 1},
        // Filters that break the rules match nothing.
        {"a/#/c", "a/b/c", 0},
        {"a/#/c", "a/#/c", 0},
        {"#/a", "x/a", 0},
        {"a#", "a#", 0},
        {"a/b+", "a/b+", 0},
        {"+a", "+a", 0},
        {"", "a", 0},
        {"", "", 0},
        // Topics of the broker's own ('$...') are not matched by a leading wildcard.
        {"#", "$SYS/broker/load", 0},
        {"+/broker/load", "$SYS/broker/load", 0},
        {"+", "$SYS", 0},
        {"$SYS/#", "$SYS/broker/load", 1},
        {"$SYS/+/load", "$SYS/broker/load", 1},
        {"a/#", "a/$x", 1},
        {"a/+", "a/$x", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.filter) + " against " + c.topic);
        std::string f = c.filter, t = c.topic;
        EXPECT_EQ(vn_mqtt_match_topic_expression(sv(f), sv(t)), c.want);
        EXPECT_EQ(vn_mqtt_vmatch_topic_expression(c.filter, sv(t)), c.want);
    }
}

TEST(MqttTopic, ComponentsTellATrailingSlashFromTheEnd)
{
    struct Case {
        const char *topic;
        std::vector<std::string> levels;
    } cases[] = {
        {"a/b/c", {"a", "b", "c"}}, {"a", {"a"}},    {"a/", {"a", ""}}, {"/a", {"", "a"}},
        {"a//b", {"a", "", "b"}},   {"/", {"", ""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.topic);
        std::string t = c.topic;
        vn_str s = sv(t);
        std::vector<std::string> got;
        for (int i = 0; i < 10 && s.p != nullptr; i++)
            got.push_back(text_of(vn_mqtt_next_topic_component(&s)));
        EXPECT_EQ(got, c.levels);
        EXPECT_EQ(s.len, 0u);
    }
}

TEST(MqttTopic, SubscribeTopicList)
{
    // a/b at QoS 1, c at QoS 0.
    std::string list = unhex("0003612f62 01 000163 00");
    vn_mqtt_message m{};
    m.payload = sv(list);
    vn_str topic{};
    uint8_t qos = 9;
    EXPECT_EQ(vn_mqtt_next_subscribe_topic(&m, &topic, &qos, 0), 6);
    EXPECT_EQ(text_of(topic), "a/b");
    EXPECT_EQ(qos, 1);
    EXPECT_EQ(vn_mqtt_next_subscribe_topic(&m, &topic, &qos, 6), 10);
    EXPECT_EQ(text_of(topic), "c");
    EXPECT_EQ(qos, 0);
    EXPECT_EQ(vn_mqtt_next_subscribe_topic(&m, &topic, &qos, 10), -1);
    EXPECT_EQ(vn_mqtt_next_subscribe_topic(&m, &topic, &qos, -1), -1);

    // Entries cut anywhere end the walk without reading past the list.
    for (size_t n = 0; n < 6; n++) {
        SCOPED_TRACE(n);
        std::string cut = list.substr(0, n);
        m.payload = sv(cut);
        EXPECT_EQ(vn_mqtt_next_subscribe_topic(&m, &topic, &qos, 0), -1);
    }
    std::string lying = unhex("ffff 61 01");
    m.payload = sv(lying);
    EXPECT_EQ(vn_mqtt_next_subscribe_topic(&m, &topic, &qos, 0), -1);
}

} // namespace
