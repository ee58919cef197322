// Our encoder against npm `mqtt-packet`, an independent codec: for every command, its bytes
// must equal what mqtt-packet generates for the same packet, mqtt-packet's parser must read
// our bytes back as that packet (whole, and fed a byte at a time), and our parser must read
// mqtt-packet's bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "mqtt/commands.hpp"
#include "mqtt_test_util.hpp"
#include "peers.hpp"

using namespace mqtttest;

namespace
{

// Checks the encoder and parser against a second codec run in a Node child process. Each case
// pairs a packet in JSON with the command that should produce it. The test sends every command on
// its own connection, writes packets and resulting hex to one temporary JSON file, and starts the
// checker script on it. The script's output is then matched to the cases by position, one line per
// case and a closing summary line. The bytes the script generated are also given to our parser.
struct Case {
    const char *name;
    // Spliced into the file unescaped, as is the name, so both must already be valid inside JSON.
    std::string packet; // mqtt-packet's form, JSON
    std::function<void(vn_connection *)> send;
};

const vn_mqtt_subscription kSubs[] = {{"a/b", 1}, {"c", 0}, {"d/#", 2}};
const char *const kUnsubs[] = {"a/b", "c"};
// 0x80 is the code for a refused subscription and appears as 128 in the JSON below.
const uint8_t kGranted[] = {0, 1, 2, 0x80};
// 2 + 3 + 2 + 300003 = 300010 remaining bytes need three length bytes. Plain letters can stand in
// a JSON string as they are, and the "end" makes a cut tail visible.
const std::string kBig = std::string(300000, 'q') + "end";

std::vector<Case> cases()
{
    const char *connect = R"("cmd":"connect","protocolId":"MQTT","protocolVersion":4)";
    auto json = [](const std::string &body) { return "{" + body + "}"; };
    return {
        {"connect", json(std::string(connect) + R"(,"clean":false,"clientId":"c","keepalive":60)"),
         [](vn_connection *c) { vn_send_mqtt_handshake(c, "c"); }},
        {"connect with credentials",
         json(std::string(connect) + R"(,"clean":true,"clientId":"me","keepalive":30,)" +
              R"("username":"alice","password":{"hex":"7365637265740a"})"),
         [](vn_connection *c) {
             // The password ends in a newline, which may not stand raw in a JSON string, so the
             // expected packet gives it as hex, with 0a last.
             vn_send_mqtt_handshake_opt(c, "me", handshake_opts(2, 30, 0, 0, "alice", "secret\n"));
         }},
        {"connect with a will",
         json(std::string(connect) + R"(,"clean":true,"clientId":"id","keepalive":5,)" +
              R"("will":{"topic":"w/t","payload":{"hex":""},"qos":1,"retain":true})"),
         [](vn_connection *c) {
             vn_send_mqtt_handshake_opt(c, "id", handshake_opts(0x2a, 5, "w/t", "", 0, 0));
         }},
        {"connect with a will at QoS 2 and a user",
         json(std::string(connect) + R"(,"clean":false,"clientId":"x","keepalive":600,)" +
              R"("will":{"topic":"bye","payload":"gone","qos":2,"retain":false},"username":"u")"),
         [](vn_connection *c) {
             // 0x10 carries only will QoS 2; the will and user name bits follow from the texts.
             // The keep-alive of 600 is 0x0258, so swapped bytes would show, which small values
             // such as 5 also catch but 0 would not.
             vn_send_mqtt_handshake_opt(c, "x", handshake_opts(0x10, 600, "bye", "gone", "u", 0));
         }},
        {"connect without a client id",
         json(std::string(connect) + R"(,"clean":true,"clientId":"","keepalive":60)"),
         [](vn_connection *c) { vn_send_mqtt_handshake(c, nullptr); }},
        {"publish QoS 0",
         R"({"cmd":"publish","topic":"a/b","payload":"xyz","qos":0,"retain":false,"dup":false})",
         [](vn_connection *c) { vn_mqtt_publish(c, "a/b", 0, 0, "xyz", 3); }},
        {"publish QoS 1",
         R"({"cmd":"publish","topic":"a/b","payload":"xyz","qos":1,"messageId":7,"retain":false,"dup":false})",
         [](vn_connection *c) { vn_mqtt_publish(c, "a/b", 7, 2, "xyz", 3); }},
        {"publish QoS 2 retained duplicate empty",
         R"({"cmd":"publish","topic":"t","payload":{"hex":""},"qos":2,"messageId":258,"retain":true,"dup":true})",
         [](vn_connection *c) { vn_mqtt_publish(c, "t", 258, 0x0d, "", 0); }},
        {"publish binary",
         R"({"cmd":"publish","topic":"bin","payload":{"hex":"00ff0d0a"},"qos":0,"retain":true,"dup":false})",
         [](vn_connection *c) { vn_mqtt_publish(c, "bin", 0, 1, "\x00\xff\r\n", 4); }},
        {"publish with three length bytes",
         R"({"cmd":"publish","topic":"big","payload":")" + kBig +
             R"(","qos":1,"messageId":65535,"retain":false,"dup":false})",
         [](vn_connection *c) { vn_mqtt_publish(c, "big", 65535, 2, kBig.data(), kBig.size()); }},
        {"subscribe",
         R"({"cmd":"subscribe","messageId":5,"subscriptions":[{"topic":"a/b","qos":1},{"topic":"c","qos":0},{"topic":"d/#","qos":2}]})",
         [](vn_connection *c) { vn_mqtt_subscribe(c, kSubs, 3, 5); }},
        {"unsubscribe", R"({"cmd":"unsubscribe","messageId":9,"unsubscriptions":["a/b","c"]})",
         [](vn_connection *c) { vn_mqtt_unsubscribe(c, kUnsubs, 2, 9); }},
        {"connack accepted", R"({"cmd":"connack","returnCode":0,"sessionPresent":false})",
         [](vn_connection *c) { vn_mqtt_connack(c, 0); }},
        {"connack refused", R"({"cmd":"connack","returnCode":5,"sessionPresent":false})",
         [](vn_connection *c) { vn_mqtt_connack(c, 5); }},
        {"suback", R"({"cmd":"suback","messageId":5,"granted":[0,1,2,128]})",
         [](vn_connection *c) { vn_mqtt_suback(c, kGranted, 4, 5); }},
        {"puback", R"({"cmd":"puback","messageId":4660})",
         [](vn_connection *c) { vn_mqtt_puback(c, 0x1234); }},
        {"pubrec", R"({"cmd":"pubrec","messageId":1})",
         [](vn_connection *c) { vn_mqtt_pubrec(c, 1); }},
        {"pubrel", R"({"cmd":"pubrel","messageId":7})",
         [](vn_connection *c) { vn_mqtt_pubrel(c, 7); }},
        {"pubcomp", R"({"cmd":"pubcomp","messageId":65535})",
         [](vn_connection *c) { vn_mqtt_pubcomp(c, 65535); }},
        {"unsuback", R"({"cmd":"unsuback","messageId":9})",
         [](vn_connection *c) { vn_mqtt_unsuback(c, 9); }},
        {"pingreq", R"({"cmd":"pingreq"})", [](vn_connection *c) { vn_mqtt_ping(c); }},
        {"pingresp", R"({"cmd":"pingresp"})", [](vn_connection *c) { vn_mqtt_pong(c); }},
        {"disconnect", R"({"cmd":"disconnect"})", [](vn_connection *c) { vn_mqtt_disconnect(c); }},
    };
}

// The value of "key":"..." in a line of the checker's output.
std::string field(const std::string &line, const std::string &key)
{
    std::string k = "\"" + key + "\":";
    size_t at = line.find(k);
    // A missing key gives an empty string, so comparing it with an expected name or "true" fails
    // instead of reading past the line.
    if (at == std::string::npos)
        return "";
    at += k.size();
    // Unquoted values such as true end at the next comma or closing brace: "parsed":true} gives
    // "true".
    if (line[at] != '"')
        return line.substr(at, line.find_first_of(",}", at) - at);
    // A quoted value ends at the next quote and backslashes are not interpreted, which is enough
    // for the names and hex compared here.
    size_t end = line.find('"', at + 1);
    return line.substr(at + 1, end - at - 1);
}

TEST(MqttCrossCheck, EncoderAgreesWithMqttPacket)
{
    std::vector<Case> all = cases();
    // Runs parallel to the case list: ours[i] holds the bytes of all[i], and the result loop
    // relies on that.
    std::vector<std::string> ours;
    std::string json = "[";
    for (const Case &c : all) {
        MqttConn t;
        c.send(t.c);
        ours.push_back(t.take_sent());
        // The text is only "[" before the first case, so a size above 1 means a comma is needed.
        json += std::string(json.size() > 1 ? "," : "") + R"({"name":")" + c.name +
                R"(","packet":)" + c.packet + R"(,"ours":")" + hex(ours.back()) + "\"}";
    }
    json += "]";
    // The process id keeps test processes running at the same time from overwriting each other's
    // file.
    std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("vn-mqtt-cases-" + std::to_string(getpid()));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child opens it.
    std::ofstream(file) << json;

    Child node;
    ASSERT_TRUE(
        node.start({"node", env_or("VN_SOURCE_DIR", ".") + "/tests/mqtt/mqtt_packet_check.js",
                    file.string()}));
    // Waits up to 3000 rounds of 10 ms, about 30 seconds, collecting output on the way. A negative
    // exit status means there is no result yet; if it is still negative afterwards, the exit check
    // below fails the test instead of hanging.
    for (int i = 0; i < 3000 && node.exit_status() < 0; i++) {
        node.read();
        usleep(10 * 1000);
    }
    std::vector<std::string> lines = node.lines();
    // Removed before the assertions because a failing ASSERT returns from the test at once.
    std::filesystem::remove(file);
    ASSERT_EQ(node.exit_status(), 0) << ::testing::PrintToString(lines);
    // Checked before indexing: the loop below reads lines[i] for every case, and the extra line is
    // the summary.
    ASSERT_EQ(lines.size(), all.size() + 1) << ::testing::PrintToString(lines);

    for (size_t i = 0; i < all.size(); i++) {
        SCOPED_TRACE(all[i].name);
        const std::string &line = lines[i];
        // Stops at the first name out of step, since every later comparison would pair the wrong
        // packets.
        ASSERT_EQ(field(line, "name"), all[i].name);
        EXPECT_EQ(field(line, "theirs"), hex(ours[i]));
        EXPECT_EQ(field(line, "parsed"), "true") << field(line, "problem");
        // Our parser reads theirs.
        std::string theirs = unhex(field(line, "theirs"));
        vn_mqtt_message m;
        // The parser returns the size of the packet it read, so equality means it took all of
        // their bytes as one packet.
        EXPECT_EQ(parse_mqtt_n(theirs.data(), theirs.size(), &m), static_cast<int>(theirs.size()));
    }
    // The summary must count every case, which catches a checker that stopped early yet exited
    // with 0.
    EXPECT_EQ(lines.back(), "stream " + std::to_string(all.size()));
}

} // namespace
