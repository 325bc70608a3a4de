// The configuration file: what a good file gives, and a table of faults with the message
// each one gives (file, line and column, or the key path, and what is wrong).
#include "config.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// line1 spells out its settings, while line2 leaves most to the defaults and names a tag file by a
// relative path. The tests create no such tag file, so parsing has to succeed by resolving the
// path alone.
const char* goodFile = R"({
  "broker": {"host": "127.0.0.1", "port": 1884, "clientId": "gw", "username": "plant",
             "passwordEnv": "KAVREL_TEST_PASSWORD", "keepAliveSeconds": 10, "qos": 0},
  "prefix": "site/hall3",
  "links": [
    {"name": "line1", "transport": {"kind": "tcp", "host": "127.0.0.1", "port": 5020},
     "driver": {"format": "descriptor", "model": "addressed", "replyTimeoutMs": 200},
     "pollPauseMs": 50, "publish": "pass",
     "tags": [{"label": "counter", "area": 2, "station": 1, "address": 0},
              {"label": "setpoint", "area": 12, "station": 1, "address": 3, "count": 2, "writable": false}]},
    {"name": "line2", "transport": {"kind": "serial", "device": "/dev/ttyS1", "baud": 19200, "parity": "even"},
     "tagFile": "line2.tags"}
  ]
})";

}  // namespace

TEST(Config, AGoodFileGivesEverySetting) {
    // The variable exists for the parse alone. It is unset again before the password is compared,
    // so the value must have been taken into the configuration during the parse and cannot be
    // looked up later.
    qputenv("KAVREL_TEST_PASSWORD", "s3cret");
    kgw::GatewayConfig c;
    QString error;
    // The text is passed in, and the path beside it names the file in messages and gives the
    // folder for relative paths. No file has to exist there.
    ASSERT_TRUE(kgw::parseConfig(goodFile, QStringLiteral("/etc/kavrel/gw.json"), &c, &error)) << error.toStdString();
    qunsetenv("KAVREL_TEST_PASSWORD");
    EXPECT_EQ(c.broker.port, 1884);
    EXPECT_EQ(c.broker.username, QStringLiteral("plant"));
    EXPECT_STREQ(c.broker.password.data(), "s3cret");
    EXPECT_EQ(c.broker.qos, 0);
    EXPECT_EQ(c.prefix, QStringLiteral("site/hall3"));
    ASSERT_EQ(c.links.size(), 2);
    // A reference into c.links, used down to the end of the test, so c.links must not be changed
    // in between.
    const kbridge::LinkSettings& l1 = c.links[0];
    EXPECT_EQ(l1.format, kavrel::frameFormatDescriptor);
    EXPECT_EQ(l1.model, kavrel::modelAddressed);
    EXPECT_EQ(l1.replyTimeoutMs, 200);
    // The word "pass" in the file stands for publishing at each pass; the other word the parser
    // accepts is "change".
    EXPECT_EQ(l1.publish, kbridge::LinkSettings::Publish::EveryPass);
    ASSERT_EQ(l1.tags.size(), 2);
    EXPECT_EQ(l1.tags[1].count, 2);
    // The second tag says "writable": false and the first says nothing, so the pair shows both the
    // explicit value and the default, which is true.
    EXPECT_FALSE(l1.tags[1].writable);
    EXPECT_TRUE(l1.tags[0].writable);
    // Relative paths are taken from the file's folder.
    EXPECT_EQ(c.links[1].tagFile, QStringLiteral("/etc/kavrel/line2.tags"));
    EXPECT_EQ(c.links[1].parity, kavtools::Parity::Even);

    // A link travels to its worker as JSON and comes back the same, without the broker.
    kbridge::LinkSettings back;
    // This JSON is what a worker is given, so the broker's password must not be in it. The next
    // check searches the whole serialized text and would find the password under whatever key it
    // stood.
    const QJsonObject json = kbridge::linkToJson(l1);
    EXPECT_FALSE(QJsonDocument(json).toJson().contains("s3cret"));
    ASSERT_TRUE(kbridge::linkFromJson(json, &back, &error)) << error.toStdString();
    EXPECT_EQ(back.name, l1.name);
    EXPECT_EQ(back.port, 5020);
    EXPECT_EQ(back.format, l1.format);
    EXPECT_EQ(back.model, l1.model);
    EXPECT_EQ(back.publish, l1.publish);
    // The second tag is the one compared because its address 3 and its false "writable" differ
    // from the first tag's 0 and true: a key dropped or taken from the wrong tag would show.
    ASSERT_EQ(back.tags.size(), 2);
    EXPECT_EQ(back.tags[1].address, 3);
    EXPECT_FALSE(back.tags[1].writable);
}

// The line settings, format, model and retry counting take the names of every tool, and
// travel to the link worker by them.
TEST(Config, LinkSettingsTakeTheNamesOfEveryTool) {
    // Shared by the four links below. The label "x" may repeat because labels have to be unique
    // within one link only.
    const QByteArray tags = R"("tags": [{"label": "x", "area": 2, "station": 1, "address": 0}])";
    // Link a names each setting explicitly, with values that are not the defaults. Links b and c
    // carry two spellings of the same retry counting, and d has no driver object at all.
    const QByteArray file = R"({"links": [
      {"name": "a", "transport": {"kind": "serial", "device": "/dev/ttyS0", "parity": "mark", "stopBits": "1.5",
                                  "flowControl": "software"},
       "driver": {"format": "descriptor", "model": "addressed", "retryCounting": "link-wide"}, )" + tags + R"(},
      {"name": "b", "transport": {"kind": "simulator"}, "driver": {"retryCounting": "per-request"}, )" + tags + R"(},
      {"name": "c", "transport": {"kind": "simulator"}, "driver": {"retryCounting": "per request"}, )" + tags + R"(},
      {"name": "d", "transport": {"kind": "simulator"}, )" + tags + "}]}";
    kgw::GatewayConfig c;
    QString error;
    ASSERT_TRUE(kgw::parseConfig(file, QStringLiteral("gw.json"), &c, &error)) << error.toStdString();
    ASSERT_EQ(c.links.size(), 4);
    kbridge::LinkSettings a;
    ASSERT_TRUE(kbridge::linkFromJson(kbridge::linkToJson(c.links[0]), &a, &error)) << error.toStdString();
    // The same expectations run over the parsed link and over its copy that went through JSON, so
    // a name that is read but not written back the same way fails in the second round.
    for (const kbridge::LinkSettings& l : {c.links[0], a}) {
        EXPECT_EQ(l.parity, kavtools::Parity::Mark);
        EXPECT_EQ(l.stopBits, kavtools::StopBits::OneAndHalf);
        EXPECT_EQ(l.flowControl, kavtools::FlowControl::Software);
        EXPECT_EQ(l.format, kavrel::frameFormatDescriptor);
        EXPECT_EQ(l.model, kavrel::modelAddressed);
        EXPECT_EQ(l.retryCounting, kavtools::RetryCounting::LinkWide);
    }
    // Link 1 writes "per-request", link 2 "per request" with a space, and link 3 leaves the key
    // out: all three end as PerRequest. The spelling with an underscore is refused, as the table
    // of faults in the next test shows.
    for (int i : {1, 2, 3}) EXPECT_EQ(c.links[i].retryCounting, kavtools::RetryCounting::PerRequest) << i;
    // Link d gives the defaults: no parity, block frames and the fixed model. The last two belong
    // together, since descriptor frames with the fixed model are a fault.
    EXPECT_EQ(c.links[3].parity, kavtools::Parity::None);
    EXPECT_EQ(c.links[3].format, kavrel::frameFormatBlock);
    EXPECT_EQ(c.links[3].model, kavrel::modelFixed);
}

// Runs the parser on one faulty text per case and looks for the expected message among the lines
// of the error. A text may have further faults: many tags here have just a label, which earns them
// messages of their own that the case ignores.
TEST(Config, FaultsAreNamedByPlaceAndWhatIsWrong) {
    // The case about an unset variable must not depend on the environment the tests are started
    // from.
    qunsetenv("KAVREL_NO_SUCH_VARIABLE");
    // Joined to the broker and prefix cases so that the "links" key is present. Its tag has
    // neither station nor address, so these texts fail for that reason too; what a case proves is
    // its message, not the mere failure.
    const QByteArray link = R"("links": [{"name": "l", "transport": {"kind": "tcp", "port": 5020}, "tags": [{"label": "a", "area": 2}]}])";
    struct Case {
        QByteArray text;
        const char* message;
    } cases[] = {
        {"{\n  \"prefix\": \"p\",\n  \"links\": [\n}", "gw.json:4:2: object is missing after a comma"},
        {"{\"prefix\": \"p\" \"links\": []}", "gw.json:1:17: unterminated object"},
        {"[1, 2]", "gw.json: the configuration is a JSON object"},
        {"{}", "gw.json: links: name at least one link"},
        {"{\"links\": [], \"brokr\": {}}", "gw.json: unknown key 'brokr'"},
        {"{\"broker\": {\"port\": 70000}, " + link + "}", "gw.json: broker.port: 70000 is out of range (1 to 65535)"},
        {"{\"broker\": {\"port\": \"1883\"}, " + link + "}", "gw.json: broker.port: takes a whole number from 1 to 65535"},
        {"{\"broker\": {\"qos\": 1.5}, " + link + "}", "gw.json: broker.qos: takes a whole number from 0 to 2"},
        {"{\"broker\": {\"passwordEnv\": \"KAVREL_NO_SUCH_VARIABLE\", \"username\": \"u\"}, " + link + "}",
         "gw.json: broker.passwordEnv: the environment variable KAVREL_NO_SUCH_VARIABLE is not set"},
        {"{\"broker\": {\"password\": \"x\"}, " + link + "}", "gw.json: broker: a password needs a username"},
        {"{\"broker\": {\"tls\": {}}, " + link + "}", "gw.json: broker.tls: needs a caFile or a caPath, to check the broker's certificate"},
        {"{\"broker\": {\"tls\": {\"caFile\": \"/nonexistent/ca.crt\"}}, " + link + "}", "gw.json: broker.tls: cannot read /nonexistent/ca.crt"},
        {"{\"prefix\": \"a/+/b\", " + link + "}", "gw.json: prefix: 'a/+/b' is no topic prefix (levels split by '/', none empty, no '+' or '#')"},
        {R"({"links": [{"transport": {"kind": "tcp", "port": 1}, "tags": [{"label": "a"}]}]})", "gw.json: links[0]: a link needs a name"},
        {R"({"links": [{"name": "a/b", "transport": {"kind": "tcp", "port": 1}, "tags": [{"label": "a"}]}]})",
         "gw.json: links[0].name: 'a/b' cannot name a topic level (no '/', '+', '#' or control character)"},
        {R"({"links": [{"name": "l", "tags": [{"label": "a"}]}]})", "gw.json: links[0]: a link needs a transport"},
        {R"({"links": [{"name": "l", "transport": {"kind": "udp"}, "tags": [{"label": "a"}]}]})",
         "gw.json: links[0].transport.kind: 'udp' is not one of: tcp, serial, simulator"},
        {R"({"links": [{"name": "l", "transport": {"kind": "tcp"}, "tags": [{"label": "a"}]}]})", "gw.json: links[0].transport: a tcp transport needs a port"},
        {R"({"links": [{"name": "l", "transport": {"kind": "serial"}, "tags": [{"label": "a"}]}]})", "gw.json: links[0].transport: a serial transport needs a device"},
        {R"({"links": [{"name": "l", "transport": {"kind": "simulator"}}]})", "gw.json: links[0]: give either tags or a tagFile"},
        {R"({"links": [{"name": "l", "transport": {"kind": "simulator"}, "tags": [], "tagFile": "x"}]})", "gw.json: links[0]: give either tags or a tagFile"},
        {R"({"links": [{"name": "l", "transport": {"kind": "simulator"}, "tags": []}]})", "gw.json: links[0].tags: name at least one tag"},
        {R"({"links": [{"name": "l", "transport": {"kind": "simulator"}, "tags": [{"label": "a", "area": 18}]}]})",
         "gw.json: links[0].tags[0].area: 18 is out of range (0 to 17)"},
        {R"({"links": [{"name": "l", "transport": {"kind": "simulator"}, "tags": [{"label": "a"}, {"area": 2}]}]})", "gw.json: links[0].tags[1]: a tag needs a label"},
        {R"({"links": [{"name": "l", "transport": {"kind": "simulator"}, "tags": [{"label": "a#"}]}]})",
         "gw.json: links[0].tags[0].label: 'a#' cannot name a topic level (no '/', '+', '#' or control character)"},
        {R"({"links": [{"name": "l", "transport": {"kind": "simulator"}, "tags": [{"label": "a", "area": 2, "station": 1, "address": 0},
                                                                              {"label": "a", "area": 2, "station": 1, "address": 1}]}]})",
         "gw.json: links[0].tags[1].label: the label 'a' is taken"},
        {R"({"links": [{"name": "l", "transport": {"kind": "simulator"}, "tags": [{"label": "a", "station": 1, "address": 0}]}]})",
         "gw.json: links[0].tags[0]: a tag needs an area"},
        {R"({"links": [{"name": "l", "transport": {"kind": "simulator"}, "tags": [{"label": "a", "area": 2, "address": 0}]}]})",
         "gw.json: links[0].tags[0]: a tag needs a station"},
        {R"({"links": [{"name": "l", "transport": {"kind": "simulator"}, "tags": [{"label": "a", "writeable": true}]}]})",
         "gw.json: links[0].tags[0]: unknown key 'writeable'"},
        {R"({"links": [{"name": "l", "transport": {"kind": "simulator"}, "driver": {"wordsPerRequest": 30}, "tags": [{"label": "a"}]}]})",
         "gw.json: links[0].driver.wordsPerRequest: 30 is out of range (1 to 29)"},
        {R"({"links": [{"name": "l", "transport": {"kind": "simulator"}, "publish": "always", "tags": [{"label": "a"}]}]})",
         "gw.json: links[0].publish: 'always' is not one of: change, pass"},
        // Link settings in the words of kavrel-poll and kavrel-sim.
        {R"({"links": [{"name": "l", "transport": {"kind": "serial", "device": "/dev/ttyS0", "parity": "high"}, "tags": [{"label": "a"}]}]})",
         "gw.json: links[0].transport.parity: takes none, even, odd, space or mark, not 'high'"},
        {R"({"links": [{"name": "l", "transport": {"kind": "serial", "device": "/dev/ttyS0", "stopBits": "3"}, "tags": [{"label": "a"}]}]})",
         "gw.json: links[0].transport.stopBits: takes 1, 1.5 or 2, not '3'"},
        {R"({"links": [{"name": "l", "transport": {"kind": "serial", "device": "/dev/ttyS0", "flowControl": "rts"}, "tags": [{"label": "a"}]}]})",
         "gw.json: links[0].transport.flowControl: takes none, hardware or software, not 'rts'"},
        {R"({"links": [{"name": "l", "transport": {"kind": "simulator"}, "driver": {"format": "Block"}, "tags": [{"label": "a"}]}]})",
         "gw.json: links[0].driver.format: takes block or descriptor, not 'Block'"},
        {R"({"links": [{"name": "l", "transport": {"kind": "simulator"}, "driver": {"model": "flat"}, "tags": [{"label": "a"}]}]})",
         "gw.json: links[0].driver.model: takes fixed or addressed, not 'flat'"},
        {R"({"links": [{"name": "l", "transport": {"kind": "simulator"}, "driver": {"retryCounting": "per_request"}, "tags": [{"label": "a"}]}]})",
         "gw.json: links[0].driver.retryCounting: takes per-request or link-wide, not 'per_request'"},
        {R"({"links": [{"name": "l", "transport": {"kind": "simulator"}, "driver": {"format": "descriptor"}, "tags": [{"label": "a"}]}]})",
         "gw.json: links[0].driver: descriptor frames go with the addressed model: the fixed image files every reply at the start "
         "of its area, whatever address was asked for"},
        {R"({"links": [{"name": "l", "transport": {"kind": "simulator"}, "driver": {"path": "/usr/lib/libKAVREL_LINK.so"}, "tags": [{"label": "a"}]}]})",
         "gw.json: links[0].driver.path: names a driver file, which the gateway does not load: the driver runs inside its host "
         "library; remove the key"},
        {R"({"links": [{"name": "l", "transport": {"kind": "simulator"}, "tags": [{"label": "a"}]},
                       {"name": "l", "transport": {"kind": "simulator"}, "tags": [{"label": "a"}]}]})",
         "gw.json: links[1].name: the name 'l' is taken"},
    };
    for (const Case& c : cases) {
        // Both are made anew for each case, so a message left by an earlier text cannot satisfy a
        // later one.
        kgw::GatewayConfig config;
        QString error;
        EXPECT_FALSE(kgw::parseConfig(c.text, QStringLiteral("gw.json"), &config, &error)) << c.text.toStdString();
        // The message must equal a whole line. A longer line that merely contains it does not
        // count, so a change of wording at either end of a message has to be made in the table as
        // well.
        EXPECT_TRUE(error.split(QLatin1Char('\n')).contains(QString::fromUtf8(c.message))) << c.text.toStdString() << "\n" << error.toStdString();
    }
}

// One text with faults at several levels. The parser must go on after each fault instead of
// stopping at the first, so that a user can mend a file in one go.
TEST(Config, EveryFaultOfAFileIsToldEachWithItsKey) {
    const QByteArray text = R"({"broker": {"port": 0, "qos": 3, "protocol": 6},
        "prefix": "a/+", "payload": "json", "groupId": "g", "discovery": "homeassistant", "metrics": "nowhere",
        "links": [{"name": "l", "transport": {"kind": "simulator"}, "reconnectMinMs": 0,
                   "tags": [{"label": "a", "area": 2, "station": 1, "address": 0},
                            {"label": "b", "area": 2, "station": 1},
                            {"label": "c", "area": 20, "address": 1, "station": 1},
                            {"label": "a", "area": 2, "station": 1, "address": 3}]},
                  {"transport": {"kind": "tcp"}, "tags": [{"area": 2, "station": 1, "address": 0}]}]})";
    kgw::GatewayConfig config;
    QString error;
    ASSERT_FALSE(kgw::parseConfig(text, QStringLiteral("gw.json"), &config, &error));
    // The order is the parser's own and not that of the text: protocol comes before qos although
    // the file has them the other way round, and the missing name of links[1] follows the faults
    // of its transport and tags. The tag with area 20 gives the range message alone, not a second
    // one about a missing area.
    const QStringList expected = {
        "gw.json: broker.port: 0 is out of range (1 to 65535)",
        "gw.json: broker.protocol: 6 is out of range (4 to 5)",
        "gw.json: broker.qos: 3 is out of range (0 to 2)",
        "gw.json: prefix: 'a/+' is no topic prefix (levels split by '/', none empty, no '+' or '#')",
        "gw.json: groupId: goes with \"payload\": \"sparkplug\"",
        "gw.json: metrics: 'nowhere' is no address and port (e.g. 127.0.0.1:9108, [::1]:9108)",
        "gw.json: links[0].reconnectMinMs: 0 is out of range (1 to 3600000)",
        "gw.json: links[0].tags[1]: a tag needs an address",
        "gw.json: links[0].tags[2].area: 20 is out of range (0 to 17)",
        "gw.json: links[0].tags[3].label: the label 'a' is taken",
        "gw.json: links[1].transport: a tcp transport needs a port",
        "gw.json: links[1].tags[0]: a tag needs a label",
        "gw.json: links[1]: a link needs a name",
    };
    // Comparing the full lists makes an extra, a missing or a moved message fail. The values
    // "json" and "homeassistant" are in the text too and must add no line.
    EXPECT_EQ(error.split(QLatin1Char('\n')), expected) << error.toStdString();
}

// Port 0 and the empty list of links make the parse fail although the password itself is
// acceptable, so there are messages in which it could have slipped out.
TEST(Config, APasswordInTheFileIsNeverInAMessage) {
    kgw::GatewayConfig c;
    QString error;
    EXPECT_FALSE(kgw::parseConfig(R"({"broker": {"username": "u", "password": "hunter2", "port": 0}, "links": []})",
                                  QStringLiteral("gw.json"), &c, &error));
    EXPECT_EQ(error.indexOf(QStringLiteral("hunter2")), -1);
    // After a failed parse the caller's configuration must not hold the password either.
    EXPECT_FALSE(c.broker.password.isSet());
}

// Opening the file fails before there is any text to parse, so the message is the path and the
// system's reason, with no key or line.
TEST(Config, AFileThatCannotBeReadSaysSo) {
    kgw::GatewayConfig c;
    QString error;
    EXPECT_FALSE(kgw::readConfig(QStringLiteral("/nonexistent/gw.json"), &c, &error));
    EXPECT_EQ(error.toStdString(), "/nonexistent/gw.json: No such file or directory");
}
